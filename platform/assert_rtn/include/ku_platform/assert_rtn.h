/* The C library's assertion routine, as the library's fatal path calls it.
 *
 * __assert_rtn writes one line to standard error,
 *   Assertion failed: (<text>), function <function>, file <file>, line <line>.
 * and aborts the process with SIGABRT. It takes no heap memory (the line is
 * gathered on the stack and written with writev), so it works when the heap
 * is exhausted or corrupt. A null argument is written as "<unknown>".
 */
#ifndef KU_PLATFORM_ASSERT_RTN_H
#define KU_PLATFORM_ASSERT_RTN_H

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"), noreturn)) void __assert_rtn(const char* function,
                                                                   const char* file, int line,
                                                                   const char* text);

#ifdef __cplusplus
}
#endif

#endif

// Replaces the global operator new and delete with ones that keep books per
// thread, so a test can show that a stretch of code took no memory, or no
// large block, behind its allocator's back, or see it cope with refusal.
// Include it in exactly one source of a test program: it defines the
// replacements.
//
// In the plain build the replacements take their memory from the C
// library's own allocator, not through `malloc`, so a program that makes
// `malloc` fail on demand keeps a working operator new. The sanitizers own
// the allocator; there they call malloc and free.
#ifndef KU_TESTS_SUPPORT_COUNTING_NEW_HPP
#define KU_TESTS_SUPPORT_COUNTING_NEW_HPP

#include <cstddef>
#include <cstdlib>
#include <new>

// GCC cannot see that the replaced new and delete match, at any call site
// of this program.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ku_test {

// This thread's use of the global operator new.
struct new_books {
  long calls = 0;           // every call, refused ones too
  std::size_t largest = 0;  // the largest request since a test last set it to 0
  bool refuse = false;      // while set, every call throws std::bad_alloc
};

inline thread_local new_books this_thread_news;

namespace detail {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline void* raw_malloc(std::size_t n) { return std::malloc(n); }
inline void raw_free(void* p) { std::free(p); }
#else
extern "C" void* __libc_malloc(std::size_t);
extern "C" void __libc_free(void*);
inline void* raw_malloc(std::size_t n) { return __libc_malloc(n); }
inline void raw_free(void* p) { __libc_free(p); }
#endif
}  // namespace detail

}  // namespace ku_test

void* operator new(std::size_t n) {
  ku_test::new_books& books = ku_test::this_thread_news;
  ++books.calls;
  if (n > books.largest) books.largest = n;
  if (books.refuse) throw std::bad_alloc();
  if (void* p = ku_test::detail::raw_malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { ku_test::detail::raw_free(p); }
void operator delete(void* p, std::size_t) noexcept { ku_test::detail::raw_free(p); }

#endif

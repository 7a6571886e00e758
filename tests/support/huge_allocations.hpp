// Lets a sanitizer's allocator return null for a request it cannot serve,
// as the C library does, instead of ending the test. Include it in one
// source of a test program that asks for impossible sizes.
#ifndef KU_TESTS_SUPPORT_HUGE_ALLOCATIONS_HPP
#define KU_TESTS_SUPPORT_HUGE_ALLOCATIONS_HPP

extern "C" __attribute__((visibility("default"), used)) char const* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" __attribute__((visibility("default"), used)) char const* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

#endif

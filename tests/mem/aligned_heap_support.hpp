// Helpers of the aligned-heap tests: making a heap for a given alignment
// variable, reading a block's header, telling the heap's kind.
#ifndef KU_TESTS_MEM_ALIGNED_HEAP_SUPPORT_HPP
#define KU_TESTS_MEM_ALIGNED_HEAP_SUPPORT_HPP

#include "ku/diag/detail/demangle.hpp"
#include "ku/mem/aligned_heap.hpp"
#include "ku/test/terminate_handler.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <typeinfo>

namespace ku_test {

// The heap aligned_heap_create makes with QZ_ALIGNED_HEAP_ALIGNMENT set to
// alignment (unset for null).
inline ku::mem::detail::aligned_heap_ptr_type make_heap(char const* alignment, bool debug) {
  if (alignment)
    ::setenv("QZ_ALIGNED_HEAP_ALIGNMENT", alignment, 1);
  else
    ::unsetenv("QZ_ALIGNED_HEAP_ALIGNMENT");
  auto heap = ku::mem::detail::aligned_heap_create(debug);
  ::unsetenv("QZ_ALIGNED_HEAP_ALIGNMENT");
  return heap;
}

// "os_ops", "aligned_ops" or "debug_ops".
inline std::string kind_of(ku::mem::aligned_heap const& heap) {
  std::string const name = ku::diag::detail::demangle_typeid_name(typeid(heap).name(), false);
  return name.substr(name.rfind("::") + 2);
}

struct header_fields {
  std::uint64_t size;
  std::uint32_t check;
  std::uint16_t alignment;
  std::uint16_t offset;
};

inline header_fields header_of(void const* p) {
  header_fields h;
  std::memcpy(&h, static_cast<char const*>(p) - 16, sizeof h);
  return h;
}

// Whether the call reports a bad pointer (the test hook turns the report
// into an exception).
template <class F>
bool reports(F const& call) {
  ku::test::terminate_handler handler;
  try {
    call();
  } catch (...) {
    return ku::test::terminate_handled();
  }
  return false;
}

inline std::uintptr_t address(void const* p) { return reinterpret_cast<std::uintptr_t>(p); }

}  // namespace ku_test

#endif

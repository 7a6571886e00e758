// A machine whose memory queries answer what a test sets.
//
// Defines the platform layer's host_page_size, host_statistics64 and sysctl
// in the test program, which the dynamic linker then binds the library's
// calls to. While no answer is set every call goes on to the layer itself.
// Include it in one source of a test program only.
#ifndef KU_TESTS_MEM_FAKE_MACHINE_HPP
#define KU_TESTS_MEM_FAKE_MACHINE_HPP

#include <ku_platform/mach_host.h>
#include <ku_platform/sysctl.hpp>

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace ku_test {

struct fake_machine {
  // An errno for the size query to fail with, or its total in bytes.
  static inline std::optional<int> sysctl_errno;
  static inline std::optional<std::uint64_t> total_bytes;
  // A Mach code for the statistics query to fail with, or its free pages.
  static inline std::optional<kern_return_t> statistics_code;
  static inline std::optional<natural_t> free_pages;
  // A Mach code for the page-size query to fail with.
  static inline std::optional<kern_return_t> page_size_code;

  fake_machine() = default;
  fake_machine(fake_machine const&) = delete;
  ~fake_machine() {
    sysctl_errno.reset();
    total_bytes.reset();
    statistics_code.reset();
    free_pages.reset();
    page_size_code.reset();
  }
};

template <class F>
F* next_definition(char const* symbol) {
  return reinterpret_cast<F*>(::dlsym(RTLD_NEXT, symbol));
}

}  // namespace ku_test

extern "C" __attribute__((visibility("default"))) kern_return_t host_page_size(
    host_t host, vm_size_t* page_size) {
  if (ku_test::fake_machine::page_size_code) return *ku_test::fake_machine::page_size_code;
  static auto* const real = ku_test::next_definition<decltype(host_page_size)>("host_page_size");
  return real(host, page_size);
}

extern "C" __attribute__((visibility("default"))) kern_return_t host_statistics64(
    host_t host, host_flavor_t flavor, host_info64_t info, mach_msg_type_number_t* count) {
  using ku_test::fake_machine;
  if (fake_machine::statistics_code) return *fake_machine::statistics_code;
  static auto* const real =
      ku_test::next_definition<decltype(host_statistics64)>("host_statistics64");
  kern_return_t const result = real(host, flavor, info, count);
  if (result == KERN_SUCCESS && fake_machine::free_pages)
    reinterpret_cast<vm_statistics64_data_t*>(info)->free_count = *fake_machine::free_pages;
  return result;
}

namespace ku::platform {

__attribute__((visibility("default"))) int sysctl(int* name, unsigned name_length, void* old_value,
                                                  std::size_t* old_length, void* new_value,
                                                  std::size_t new_length) {
  using ku_test::fake_machine;
  if (fake_machine::sysctl_errno) {
    errno = *fake_machine::sysctl_errno;
    return -1;
  }
  using sysctl_type = int(int*, unsigned, void*, std::size_t*, void*, std::size_t);
  static auto* const real =
      ku_test::next_definition<sysctl_type>("_ZN2ku8platform6sysctlEPijPvPmS2_m");
  int const result = real(name, name_length, old_value, old_length, new_value, new_length);
  if (result == 0 && old_value && fake_machine::total_bytes)
    std::memcpy(old_value, &*fake_machine::total_bytes, sizeof(std::uint64_t));
  return result;
}

}  // namespace ku::platform

#endif

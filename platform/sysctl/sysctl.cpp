/*
 * Answers a single query through sysinfo, checking the name and new value before writing anything
 * to the caller.
 */
#include <ku_platform/sysctl.hpp>

#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ku::platform {

int sysctl(int* name, unsigned name_length, void* old_value, std::size_t* old_length,
           void* new_value, std::size_t new_length) {
  if (name == nullptr || name_length == 0 || old_length == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (name_length != 2 || name[0] != CTL_HW || name[1] != HW_MEMSIZE) {
    errno = ENOENT;
    return -1;
  }
  if (new_value != nullptr || new_length != 0) {
    errno = EPERM;
    return -1;
  }
  // Read before the length is overwritten: a 4-byte buffer then gets ENOMEM, with the length set
  // to 8.
  std::size_t const available = *old_length;
  *old_length = sizeof(std::uint64_t);
  if (old_value == nullptr) return 0;
  if (available < sizeof(std::uint64_t)) {
    errno = ENOMEM;
    return -1;
  }
  struct sysinfo si;
  if (::sysinfo(&si) != 0) return -1;
  std::uint64_t const total = std::uint64_t{si.totalram} * si.mem_unit;
  // Copied bytewise, so old_value need not be aligned for a 64-bit integer.
  std::memcpy(old_value, &total, sizeof total);
  return 0;
}

}  // namespace ku::platform

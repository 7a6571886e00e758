// sysctl on Linux, for the one name the library reads.
//
// The C library on Linux no longer offers sysctl (its old symbol remains only
// for old binaries and fails), so the call lives in ku::platform under its
// BSD shape: a name of integers, a result buffer with its length in and
// out, no new value. Known name: {CTL_HW, HW_MEMSIZE}, the physical memory
// in bytes as a 64-bit number (sysinfo's total memory). Failures return -1
// with errno, as the BSD call does:
//   ENOENT  another name;
//   EINVAL  a null or empty name, or a null length;
//   ENOMEM  a result buffer shorter than the value (the length is set to the
//           value's size); a null buffer only reports the size;
//   EPERM   a new value (the name is read-only);
//   and the errno of a failing sysinfo.
// No allocation, no lock.
#ifndef KU_PLATFORM_SYSCTL_HPP
#define KU_PLATFORM_SYSCTL_HPP

#include <cstddef>

#define KU_SYSCTL_API __attribute__((visibility("default")))

#define CTL_HW 6
#define HW_MEMSIZE 24

namespace ku::platform {

KU_SYSCTL_API int sysctl(int* name, unsigned name_length, void* old_value, std::size_t* old_length,
                         void* new_value, std::size_t new_length);

}  // namespace ku::platform

#endif

// Reads the kernel's memory figures from /proc/meminfo.
#ifndef KU_TESTS_SUPPORT_MEMINFO_HPP
#define KU_TESTS_SUPPORT_MEMINFO_HPP

#include <cstdint>
#include <fstream>
#include <string>

namespace ku_test {

// A /proc/meminfo figure ("MemTotal", "MemFree", ...) in bytes; 0 when absent.
inline std::uint64_t meminfo_bytes(std::string const& field) {
  std::ifstream in("/proc/meminfo");
  std::string name, unit;
  std::uint64_t kib = 0;
  while (in >> name >> kib >> unit)
    if (name == field + ":") return kib * 1024;
  return 0;
}

}  // namespace ku_test

#endif

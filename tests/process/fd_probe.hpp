// What the kernel says about this process's descriptors, read from /proc.
#ifndef KU_TESTS_PROCESS_FD_PROBE_HPP
#define KU_TESTS_PROCESS_FD_PROBE_HPP

#include "proc_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace fd_probe {

inline bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The "flags:" line of /proc/self/fdinfo/<fd> holds the open flags in octal,
// close-on-exec included.
inline bool has_cloexec(int fd) {
  std::istringstream info(ku_test::proc_file(::getpid(), ("fdinfo/" + std::to_string(fd)).c_str()));
  std::string key;
  while (info >> key) {
    if (key == "flags:") {
      unsigned long flags = 0;
      info >> std::oct >> flags;
      return (flags & O_CLOEXEC) != 0;
    }
  }
  return false;
}

// "pipe:[inode]" for a pipe end.
inline std::string target(int fd) {
  char buf[256];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace fd_probe

#endif

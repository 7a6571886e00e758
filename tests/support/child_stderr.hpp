// Runs a piece of a test in a forked child and collects what it writes on
// standard error and how it ended: for code that aborts the process.
#ifndef KU_TESTS_SUPPORT_CHILD_STDERR_HPP
#define KU_TESTS_SUPPORT_CHILD_STDERR_HPP

#include "support/forked.hpp"

#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

namespace ku_test {

struct child_outcome : child_status {
  std::string stderr_text;
};

// The child runs body, then exits with status 0 if body returns.
inline child_outcome run_in_child(std::function<void()> const& body) {
  child_result r = forked([&body](int fd) {
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    body();
  });
  child_outcome result;
  result.status = r.status;
  result.stderr_text = std::move(r.output);
  return result;
}

}  // namespace ku_test

#endif

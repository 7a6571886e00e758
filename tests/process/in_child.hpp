// Runs a piece of a test in a forked child, for what changes process-wide
// state (PATH read once, limits, identity, signal dispositions) or must run
// between fork and exec. The child writes to a pipe, which the parent reads
// to its end.
#ifndef KU_TESTS_PROCESS_IN_CHILD_HPP
#define KU_TESTS_PROCESS_IN_CHILD_HPP

#include "support/forked.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <exception>
#include <functional>
#include <string>

namespace ku_test {

// The text that `body` returns in a child; an exception becomes its text.
inline std::string in_child(std::function<std::string()> const& body) {
  child_result const r = forked([&body](int fd) {
    std::string out;
    try {
      out = body();
    } catch (std::exception const& e) {
      out = std::string("exception ") + e.what();
    }
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(1);
  });
  EXPECT_TRUE(r.exited_with(0)) << "child status " << r.status;
  return r.output;
}

}  // namespace ku_test

#endif

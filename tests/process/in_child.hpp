// Runs a piece of a test in a forked child, for what changes process-wide
// state (PATH read once, limits, identity, signal dispositions). The child
// returns a text, which the parent gets back through a pipe; exceptions
// become texts too.
#ifndef KU_TESTS_PROCESS_IN_CHILD_HPP
#define KU_TESTS_PROCESS_IN_CHILD_HPP

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>

namespace ku_test {

inline std::string in_child(std::function<std::string()> const& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    try {
      out = body();
    } catch (std::exception const& e) {
      out = std::string("exception ") + e.what();
    }
    ssize_t const n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

}  // namespace ku_test

#endif

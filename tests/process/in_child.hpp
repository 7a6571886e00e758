// Runs a piece of a test in a forked child, for what changes process-wide
// state (PATH read once, limits, identity, signal dispositions) or must run
// between fork and exec. The child writes to a pipe, which the parent reads
// to its end.
#ifndef KU_TESTS_PROCESS_IN_CHILD_HPP
#define KU_TESTS_PROCESS_IN_CHILD_HPP

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>

namespace ku_test {

struct child_result {
  std::string output;  // what the child wrote to its descriptor
  int status;          // as waitpid reports it
};

// `body` gets the write end of the pipe; the child ends with _exit(0) when
// the body returns.
inline child_result forked(std::function<void(int)> const& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed", -1};
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  child_result result{{}, 0};
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &result.status, 0);
  return result;
}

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
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "child status " << r.status;
  return r.output;
}

}  // namespace ku_test

#endif

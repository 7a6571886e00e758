// Runs a piece of a test in a forked child and collects what it writes on
// standard error and how it ended: for code that aborts the process.
#ifndef KU_TESTS_SUPPORT_CHILD_STDERR_HPP
#define KU_TESTS_SUPPORT_CHILD_STDERR_HPP

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

namespace ku_test {

struct child_outcome {
  std::string stderr_text;
  int status = 0;

  bool aborted() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }
  bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// The child runs body, then exits with status 0 if body returns.
inline child_outcome run_in_child(std::function<void()> const& body) {
  child_outcome result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  std::fflush(nullptr);
  pid_t const child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.stderr_text.append(buf, n);
  ::close(fds[0]);
  ::waitpid(child, &result.status, 0);
  return result;
}

}  // namespace ku_test

#endif

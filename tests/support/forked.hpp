// Runs a piece of a test in a forked child and collects what it writes to a
// pipe and how it ended: for process-wide state a test must not leave
// behind, code that aborts the process, or what must run between fork and
// exec. Every test helper that forks a child goes through `forked`.
#ifndef KU_TESTS_SUPPORT_FORKED_HPP
#define KU_TESTS_SUPPORT_FORKED_HPP

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

namespace ku_test {

// How a child ended, as waitpid reports it; -1 when no child ran.
struct child_status {
  int status = -1;

  bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool aborted() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }
};

struct child_result : child_status {
  std::string output;  // what the child wrote to its descriptor
};

// `body` gets the write end of a pipe that the parent reads to its end
// (close-on-exec, so no other child holds it open); the child ends with
// _exit(0) when the body returns. Buffered output is flushed
// first, so that the child never writes the parent's again.
inline child_result forked(std::function<void(int)> const& body) {
  child_result result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.output = "pipe failed";
    return result;
  }
  std::fflush(nullptr);
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0)
      result.output.append(buf, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
  ::close(fds[0]);
  if (pid == -1) {
    result.output = "fork failed";
    return result;
  }
  while (::waitpid(pid, &result.status, 0) == -1 && errno == EINTR) {
  }
  return result;
}

}  // namespace ku_test

#endif

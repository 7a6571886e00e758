// The assertion routine, run in child processes: the exact line it leaves on
// standard error and the SIGABRT that ends the child.
#include <ku_platform/assert_rtn.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct outcome {
  std::string stderr_text;
  int status;
};

outcome run_assertion(char const* function, char const* file, int line, char const* text) {
  int pipe_fds[2];
  EXPECT_EQ(0, pipe(pipe_fds));
  pid_t const child = fork();
  if (child == 0) {
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    __assert_rtn(function, file, line, text);
  }
  close(pipe_fds[1]);
  outcome result{{}, 0};
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) result.stderr_text.append(buf, n);
  close(pipe_fds[0]);
  waitpid(child, &result.status, 0);
  return result;
}

TEST(AssertRtn, WritesOneLineAndAbortsWithSigabrt) {
  struct row {
    char const* function;
    char const* file;
    int line;
    char const* text;
    char const* expected;
  };
  row const rows[] = {
      {"int f(int)", "mem/alignment", 42, "x > 0",
       "Assertion failed: (x > 0), function int f(int), file mem/alignment, line 42.\n"},
      {nullptr, nullptr, 0, nullptr,
       "Assertion failed: (<unknown>), function <unknown>, file <unknown>, line 0.\n"},
      {"g", "f.cpp", -2147483647 - 1, "",
       "Assertion failed: (), function g, file f.cpp, line -2147483648.\n"},
  };
  for (row const& r : rows) {
    outcome const o = run_assertion(r.function, r.file, r.line, r.text);
    EXPECT_EQ(r.expected, o.stderr_text);
    ASSERT_TRUE(WIFSIGNALED(o.status)) << o.status;
    EXPECT_EQ(SIGABRT, WTERMSIG(o.status));
  }
}

TEST(AssertRtn, WritesALongMessageWhole) {
  std::string const text(200000, 'x');  // larger than a pipe holds at once
  outcome const o = run_assertion("f", "g", 1, text.c_str());
  EXPECT_EQ("Assertion failed: (" + text + "), function f, file g, line 1.\n", o.stderr_text);
  EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGABRT);
}

}  // namespace

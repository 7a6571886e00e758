// In a set-user-id process the administrator takes nothing from the
// environment: whoever started the program chose it. The test runs a
// set-user-id copy of this executable as another user; the copy, seeing
// KU_LOG_SETUID_PROBE, reports what the administrator read and leaves before
// any test runs.
#include "ku/log/admin.hpp"
#include "log_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool probe() {
  ku::log::admin a;
  std::printf("%s|%s", a.get_specification().c_str(), a.get_destination().c_str());
  std::fflush(stdout);
  _exit(0);
}

bool const probing = std::getenv("KU_LOG_SETUID_PROBE") != nullptr && probe();

// Runs `program` as the user nobody with the logging variables set and
// returns what it printed.
std::string run_as_nobody(std::string const& program) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::setenv("KU_LOG_SETUID_PROBE", "1", 1);
    ::setenv("QZ_DIAGNOSTIC_SPEC", "info", 1);
    ::setenv("QZ_DIAGNOSTIC_DEST", "debug", 1);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(97);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(98);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "status " + std::to_string(status);
}

TEST(AdminSetuid, VariablesAreIgnoredInASetUserIdProcess) {
  ASSERT_FALSE(probing);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-id program";
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtimes do not run set-user-id programs as usual";
#endif
  ku_test::scratch_dir dir(0755);
  std::string const copy = dir.file("probe");
  ASSERT_EQ(std::system(("cp /proc/" + std::to_string(::getpid()) + "/exe '" + copy + "'").c_str()),
            0);
  ASSERT_EQ(::chown(copy.c_str(), 0, 0), 0);

  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  EXPECT_EQ(run_as_nobody(copy), "info|debug");  // an ordinary process reads them
  ASSERT_EQ(::chmod(copy.c_str(), 04755), 0);
  EXPECT_EQ(run_as_nobody(copy), "|");
}

}  // namespace

// The password check's shadow route through the real C library: a child
// gets a private mount namespace in which made-up passwd, shadow and group
// files are bound over /etc's (the machine's files stay untouched and never
// see the change). Needs root; skipped where namespaces are not allowed.
#include "ku/process/process_error.hpp"
#include "ku/sysdep/posix/standard_password_info.hpp"
#include "support/forked.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

// Exit status by which the child says that isolation failed. It must differ from the other
// statuses the child uses, 0 for a fully written report and 1 for a short write, or the test could
// not tell a skip from a failure.
constexpr int cannot_isolate = 77;

// Every hash is of "s3cret".
char const passwd_file[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "shadow_yes:x:4301:4301::/home/y:/bin/sh\n"
    "shadow_des:x:4302:4302::/home/d:/bin/sh\n"
    "shadow_locked:x:4303:4303::/:/bin/sh\n"
    "shadow_star:x:4304:4304::/:/bin/sh\n"
    "shadow_empty:x:4305:4305::/:/bin/sh\n"
    "shadow_missing:x:4306:4306::/:/bin/sh\n";
// shadow_locked has the same hash as shadow_yes with a "!" in front, so even the right password
// must fail for it. shadow_missing has an "x" entry in passwd_file but no line here, which covers
// a lookup that finds nothing.
char const shadow_file[] =
    "root:*:19000:0:99999:7:::\n"
    "shadow_yes:$y$j9T$R6pDK0Plv8d05PEV0Ar83/"
    "$StYSAduOG6rSXPLbuYm7Adcm9bTUykQagV.PmVgsTV5:19000:0:99999:7:::\n"
    "shadow_des:Qzu6M5f2i5YJw:19000:0:99999:7:::\n"
    "shadow_locked:!$y$j9T$R6pDK0Plv8d05PEV0Ar83/"
    "$StYSAduOG6rSXPLbuYm7Adcm9bTUykQagV.PmVgsTV5:19000:0:99999:7:::\n"
    "shadow_star:*:19000:0:99999:7:::\n"
    "shadow_empty::19000:0:99999:7:::\n";
char const group_file[] = "root:x:0:\n";

void write_file(std::string const& path, char const* text) { std::ofstream(path) << text; }

// Makes `from` appear at `to` for the calling process's mount namespace. `to` must already exist,
// since a bind mount needs a target.
bool bind_over(std::string const& from, char const* to) {
  return ::mount(from.c_str(), to, nullptr, MS_BIND, nullptr) == 0;
}

// Runs `report` in the isolated child; returns its text, or nothing with
// *skipped set when the child could not be isolated.
std::string in_made_up_system(std::function<std::string()> const& report, bool* skipped) {
  ku_test::child_result const r = ku_test::forked([&report](int fd) {
    // Private propagation first: only then can no mount reach the host.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(cannot_isolate);
    // mkdtemp writes the final name into this array, so it must be writable and not a pointer to a
    // literal.
    char dir[] = "/tmp/ku_user_db_XXXXXX";
    if (::mkdtemp(dir) == nullptr) ::_exit(cannot_isolate);
    std::string const base = dir;
    write_file(base + "/passwd", passwd_file);
    write_file(base + "/shadow", shadow_file);
    write_file(base + "/group", group_file);
    // Stops at the first mount that fails. Mounts already made need no undoing, as they go away
    // with the child's namespace.
    bool const bound = bind_over(base + "/passwd", "/etc/passwd") &&
                       bind_over(base + "/shadow", "/etc/shadow") &&
                       bind_over(base + "/group", "/etc/group");
    // Unlinking the sources here is fine because a bind mount keeps the file itself alive:
    // /etc/passwd and the others stay readable after the names in /tmp are gone. Doing it before
    // `report` runs means a crash there leaves nothing behind.
    for (char const* f : {"/passwd", "/shadow", "/group"}) ::unlink((base + f).c_str());
    ::rmdir(dir);
    // Tested only after the cleanup, since _exit would skip it.
    if (!bound) ::_exit(cannot_isolate);
    std::string const text = report();
    ssize_t const n = ::write(fd, text.data(), text.size());
    ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
  });
  std::string text = r.output;
  *skipped = r.exited_with(cannot_isolate);
  // A child that never ran has status -1, which does not count as exited, so the text becomes
  // "fork failed" plus "child ended badly: status -1". A short write exits with 1, which shows up
  // as wait status 256. Either way the added line makes the caller's comparison fail.
  if (!WIFEXITED(r.status) || (WEXITSTATUS(r.status) != 0 && !*skipped))
    text += "\nchild ended badly: status " + std::to_string(r.status);
  return text;
}

// Turns one check into one line of text. A process_bad_user message is kept bare, while other
// exceptions get a prefix, so an unexpected error cannot pass for a rejected password.
std::string outcome(std::string const& user, std::string const& password) {
  try {
    auto const info = ku::sysdep::posix::authenticate_user(user, password);
    return "pass uid " + std::to_string(info->entry.pw_uid);
  } catch (ku::process::process_bad_user const& e) {
    return e.what();
  } catch (std::exception const& e) {
    return std::string("other error: ") + e.what();
  }
}

TEST(ShadowRoute, HashesInTheShadowFileAreVerifiedAndPlaceholdersFail) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading the shadow file needs root";
  bool skipped = false;
  // The lambda runs in the child, so a failed EXPECT in it would not reach this process. It
  // returns text instead, and the comparison is made in the parent.
  std::string const report = in_made_up_system(
      [] {
        std::ostringstream os;
        for (char const* user : {"shadow_yes", "shadow_des", "shadow_locked", "shadow_star",
                                 "shadow_empty", "shadow_missing", "nobody_at_all"})
          for (char const* password : {"s3cret", "wrong"})
            os << user << " / " << password << ": " << outcome(user, password) << "\n";
        return os.str();
      },
      &skipped);
  // Must come before the comparison, because a child that could not be isolated exits without
  // writing a report.
  if (skipped) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(report,
            "shadow_yes / s3cret: pass uid 4301\n"
            "shadow_yes / wrong: Invalid password specified for user shadow_yes\n"
            "shadow_des / s3cret: pass uid 4302\n"
            "shadow_des / wrong: Invalid password specified for user shadow_des\n"
            "shadow_locked / s3cret: Invalid password specified for user shadow_locked\n"
            "shadow_locked / wrong: Invalid password specified for user shadow_locked\n"
            "shadow_star / s3cret: Invalid password specified for user shadow_star\n"
            "shadow_star / wrong: Invalid password specified for user shadow_star\n"
            "shadow_empty / s3cret: Invalid password specified for user shadow_empty\n"
            "shadow_empty / wrong: Invalid password specified for user shadow_empty\n"
            "shadow_missing / s3cret: Invalid password specified for user shadow_missing\n"
            "shadow_missing / wrong: Invalid password specified for user shadow_missing\n"
            "nobody_at_all / s3cret: Invalid user name nobody_at_all\n"
            "nobody_at_all / wrong: Invalid user name nobody_at_all\n");
}

}  // namespace

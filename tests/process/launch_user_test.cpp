// Starting a child as another user, in a forked test process that has a
// private mount namespace with made-up passwd, shadow and group files bound
// over /etc's (the machine's files are never touched). Needs root.
#include "in_child.hpp"
#include "ku/process/process.hpp"
#include "ku/process/process_error.hpp"
#include "proc_files.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = boost::filesystem;
namespace kp = ku::process;

// "s3cret" is the password of both users.
char const passwd_file[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "launch_user:x:4401:4401::/tmp:/bin/sh\n"
    "des_launch:Qzu6M5f2i5YJw:4403:4403::/tmp:/bin/sh\n";
char const shadow_file[] =
    "root:*:19000:0:99999:7:::\n"
    "launch_user:$y$j9T$R6pDK0Plv8d05PEV0Ar83/"
    "$StYSAduOG6rSXPLbuYm7Adcm9bTUykQagV.PmVgsTV5:19000:0:99999:7:::\n";
char const group_file[] =
    "root:x:0:\n"
    "launch_user:x:4401:\n"
    "launch_extra:x:4402:launch_user\n";

using ku_test::status_line;

std::string const skip = "skip: no private mount namespace";

// `report` in a child that sees the made-up user database.
std::string with_made_up_users(std::function<std::string()> const& report) {
  return ku_test::in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return skip;
    fs::path const dir = fs::temp_directory_path() / fs::unique_path("ku-users-%%%%-%%%%");
    fs::create_directories(dir);
    struct {
      char const* name;
      char const* text;
      char const* target;
    } const files[] = {{"passwd", passwd_file, "/etc/passwd"},
                       {"shadow", shadow_file, "/etc/shadow"},
                       {"group", group_file, "/etc/group"}};
    for (auto const& f : files) {
      std::ofstream((dir / f.name).string()) << f.text;
      if (::mount((dir / f.name).c_str(), f.target, nullptr, MS_BIND, nullptr) != 0) return skip;
    }
    std::string const text = report();
    fs::remove_all(dir);
    return text;
  });
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

TEST(launch_as_user, ChildRunsWithTheUsersIdsAndOnlyItsGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string const out = with_made_up_users([] {
    // Supplementary groups of the launcher, which the child must not keep.
    gid_t const mine[] = {0, 27, 100};
    if (::setgroups(3, mine) != 0) return std::string("setgroups failed");
    kp::context ctx;
    ctx.user("launch_user", "s3cret");
    kp::command cmd("/bin/sleep");
    cmd.args().push_back("30");
    kp::process child(cmd, ctx);
    std::string const text = status_line(child.id(), "Uid") + "|" + status_line(child.id(), "Gid") +
                             "|" + trimmed(status_line(child.id(), "Groups"));
    child.kill();
    child.join();
    // The child's change of ids is its own: a child sharing our memory would
    // have made it undumpable (no core dump, /proc files of root).
    return text + "|dumpable " + std::to_string(::prctl(PR_GET_DUMPABLE));
  });
  if (out == skip) GTEST_SKIP() << out;
  EXPECT_EQ(out, "4401\t4401\t4401\t4401|4401\t4401\t4401\t4401|4401 4402|dumpable 1");
}

TEST(launch_as_user, RedirectionFilesOpenWithTheUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string const out = with_made_up_users([] {
    fs::path const root_only = fs::temp_directory_path() / fs::unique_path("ku-root-only-%%%%");
    fs::create_directories(root_only);
    ::chmod(root_only.c_str(), 0700);
    kp::context ctx;
    ctx.user("launch_user", "s3cret").std_out(kp::overwrite_file((root_only / "out").string()));
    std::string text;
    try {
      kp::process child(kp::command("/bin/true"), ctx);
      text = "launched";
    } catch (kp::process_init_error const& e) {
      text = e.what();
    }
    fs::remove_all(root_only);
    return text;
  });
  if (out == skip) GTEST_SKIP() << out;
  EXPECT_NE(out.find(std::string(std::strerror(EACCES)) +
                     " (trace: open\nopen_post_fork\nstdout_child_apply\n<fork>\n)"),
            std::string::npos)
      << out;
}

TEST(launch_as_user, WrongPasswordStartsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string const out = with_made_up_users([] {
    kp::context ctx;
    ctx.user("launch_user", "wrong");
    try {
      kp::process child(kp::command("/bin/true"), ctx);
      return std::string("launched");
    } catch (kp::process_bad_user const& e) {
      return std::string(e.what()) + (ku_test::no_children_left() ? "" : " (a child was made)");
    }
  });
  if (out == skip) GTEST_SKIP() << out;
  EXPECT_EQ(out, "Invalid password specified for user launch_user");
}

}  // namespace

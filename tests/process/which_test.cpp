// PATH search, checked against the shell's own `command -v`. The directory
// list is read once per process, so every case with its own PATH runs in a
// forked child that reports its answer through a pipe.
#include "ku/process/which.hpp"

#include "in_child.hpp"

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using ku::process::which;
using ku_test::in_child;

std::string describe(boost::optional<std::string> const& found) {
  return found ? "found " + *found : "none";
}

// which(name) in a child whose PATH (unset when null) and working directory
// are given.
std::string which_with(char const* path, std::string const& cwd, std::string const& name) {
  return in_child([&] {
    if (path)
      ::setenv("PATH", path, 1);
    else
      ::unsetenv("PATH");
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) return std::string("chdir failed");
    try {
      return describe(which(name));
    } catch (boost::system::system_error const& e) {
      return "system_error " + std::to_string(e.code().value());
    }
  });
}

std::string shell_command_v(std::string const& name) {
  std::string const line = "command -v '" + name + "'";
  FILE* p = ::popen(("sh -c \"" + line + "\" 2>/dev/null").c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int const status = ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return status == 0 && !out.empty() ? "found " + out : "none";
}

void touch(fs::path const& p, mode_t mode = 0755) {
  std::ofstream(p.string()) << "#!/bin/sh\n";
  ::chmod(p.c_str(), mode);
}

class Which : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fs::unique_path("ku-which-%%%%-%%%%");
    fs::create_directories(root_);
  }
  void TearDown() override {
    ::chmod((root_ / "locked").c_str(), 0755);
    fs::remove_all(root_);
  }
  std::string dir(std::string const& sub) {
    fs::create_directories(root_ / sub);
    return (root_ / sub).string();
  }
  fs::path root_;
};

TEST_F(Which, AgreesWithTheShellOnRealPrograms) {
  // With this process's own PATH, in a child like every other case: the list
  // is read once per process, and a child inherits a filled one.
  std::vector<std::string> const names = {
      "sh", "ls", "env", "cat", "id", "sleep", "no-such-program-ku", "/bin/sh", "/no/such/program"};
  for (auto const& name : names)
    EXPECT_EQ(in_child([&] { return describe(which(name)); }), shell_command_v(name)) << name;
}

TEST_F(Which, PlantedProgramInTheWorkingDirectoryDoesNotWin) {
  std::string const cwd = dir("work");
  touch(root_ / "work" / "ls");
  std::string const bin = dir("bin");
  touch(root_ / "bin" / "ls");
  std::string const path = bin + ":/usr/bin:/bin";
  EXPECT_EQ(which_with(path.c_str(), cwd, "ls"), "found " + bin + "/ls");
  EXPECT_EQ(which_with("/usr/bin:/bin", cwd, "ls"), "found /usr/bin/ls");
  // With PATH unset nothing is searched, not even the working directory.
  EXPECT_EQ(which_with(nullptr, cwd, "ls"), "none");
}

TEST_F(Which, JoinsEachPathPieceWithTheName) {
  std::string const cwd = dir("work");
  touch(root_ / "work" / "tool");
  std::string const opt = dir("opt");
  touch(root_ / "opt" / "tool");
  struct row {
    std::string path;
    std::string expected;
  };
  std::vector<row> const rows = {
      {opt + "/", "found " + opt + "/tool"},              // no doubled '/'
      {"/nonexistent:" + opt, "found " + opt + "/tool"},  // first present wins, in order
      {":/nonexistent", "found tool"},         // empty first piece: the working directory
      {"/nonexistent:", "found tool"},         // empty last piece
      {"/nonexistent::" + opt, "found tool"},  // empty middle piece, before opt
      {"/nonexistent", "none"},
      {"", "found tool"},  // PATH set but empty: one empty piece
  };
  for (auto const& r : rows)
    EXPECT_EQ(which_with(r.path.c_str(), cwd, "tool"), r.expected) << r.path;
}

TEST_F(Which, ExistenceAloneCounts) {
  std::string const d = dir("d");
  fs::create_directories(root_ / "d" / "subdir");
  touch(root_ / "d" / "plain", 0644);
  EXPECT_EQ(which_with(d.c_str(), "", "subdir"), "found " + d + "/subdir");
  EXPECT_EQ(which_with(d.c_str(), "", "plain"), "found " + d + "/plain");
}

TEST_F(Which, NameWithSlashIsTestedAsItIsAndNeverSearched) {
  std::string const cwd = dir("work");
  fs::create_directories(root_ / "work" / "sub");
  touch(root_ / "work" / "sub" / "prog");
  EXPECT_EQ(which_with("/usr/bin", cwd, "sub/prog"), "found sub/prog");
  EXPECT_EQ(which_with("/usr/bin", cwd, "./sub/prog"), "found ./sub/prog");
  EXPECT_EQ(which_with("/usr/bin", cwd, "/bin/sh"), "found /bin/sh");
  // /usr/bin/ls exists, yet "bin/ls" is not looked for under /usr.
  EXPECT_EQ(which_with("/usr", "/", "bin/ls"), "found bin/ls");
  EXPECT_EQ(which_with("/usr", cwd, "bin/ls"), "none");
}

TEST_F(Which, EmptyNameFindsNothing) {
  // Joined with a directory, an empty name would name the directory itself.
  EXPECT_EQ(which_with("/usr/bin", "", ""), "none");
}

TEST_F(Which, ThreadsRacingOnTheFirstCallAllSeeTheFilledList) {
  std::string const out = in_child([] {
    ::setenv("PATH", "/nonexistent:/usr/bin:/bin", 1);
    std::vector<std::string> answers(8);
    std::vector<std::thread> threads;
    for (auto& answer : answers)
      threads.emplace_back([&answer] { answer = describe(which("env")); });
    for (auto& t : threads) t.join();
    for (auto const& answer : answers)
      if (answer != answers.front()) return "threads disagree: " + answer + " / " + answers.front();
    return answers.front();
  });
  EXPECT_EQ(out, "found /usr/bin/env");
}

TEST_F(Which, PathIsReadOnceOnTheFirstCall) {
  std::string const a = dir("a");
  std::string const b = dir("b");
  touch(root_ / "b" / "late");
  std::string const out = in_child([&] {
    ::setenv("PATH", a.c_str(), 1);
    std::string first = describe(which("late"));
    ::setenv("PATH", b.c_str(), 1);
    return first + "|" + describe(which("late"));
  });
  EXPECT_EQ(out, "none|none");
}

TEST_F(Which, UnsearchableDirectoryIsSkippedAndUnreadableNameThrows) {
  // Permission checks need an unprivileged caller: the child drops to nobody.
  std::string const locked = dir("locked");
  touch(root_ / "locked" / "tool");
  std::string const open = dir("open");
  touch(root_ / "open" / "tool");
  ::chmod(root_.c_str(), 0755);
  ::chmod(locked.c_str(), 0);
  std::string const path = locked + ":" + open;
  std::string const out = in_child([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("cannot drop root");
    ::setenv("PATH", path.c_str(), 1);
    std::string found = describe(which("tool"));
    try {
      which(locked + "/tool");
      return found + "|no throw";
    } catch (fs::filesystem_error const& e) {
      bool const named =
          std::string(e.what()).find("boost::filesystem::exists") != std::string::npos;
      return found + "|" + (named ? "exists" : e.what()) + " " + std::to_string(e.code().value());
    }
  });
  EXPECT_EQ(out, "found " + open + "/tool|exists " + std::to_string(EACCES));
}

TEST_F(Which, OtherQueryFailureStopsTheSearch) {
  // A directory that is a symbolic link to itself cannot be resolved (ELOOP).
  fs::create_symlink(root_ / "loop", root_ / "loop");
  std::string const open = dir("open");
  touch(root_ / "open" / "tool");
  std::string const path = (root_ / "loop").string() + ":" + open;
  EXPECT_EQ(which_with(path.c_str(), "", "tool"), "system_error " + std::to_string(ELOOP));
}

}  // namespace

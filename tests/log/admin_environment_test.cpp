// The administrator as the environment configures it, each case in a child
// process of its own: the variables are read once, when it is created.
#include "ku/log/admin.hpp"
#include "log_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using ku_test::exists;
using ku_test::lines_of;
using ku_test::run_child;
using ku_test::scratch_dir;
using ku_test::tail_of;

struct environment {
  char const* spec;  // nullptr: unset
  char const* dest;
  char const* log_dir;
  char const* home;
};

void apply(environment const& env) {
  auto set = [](char const* name, char const* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  set("QZ_DIAGNOSTIC_SPEC", env.spec);
  set("QZ_DIAGNOSTIC_DEST", env.dest);
  set("VORTEN_LOG_DIR", env.log_dir);
  set("HOME", env.home);
}

std::string default_name(pid_t pid) { return "vorten_dbg_" + std::to_string(pid) + ".log"; }

TEST(AdminEnvironment, InfoToTheDefaultFileWritesTheThreeSetUpRecords) {
  scratch_dir dir;
  std::string file;
  auto const result = run_child([&] {
    apply({"info", "file", dir.path().c_str(), "/nonexistent-home"});
    ku::log::admin a;
    CHILD_CHECK(a.get_specification() == "info");
    CHILD_CHECK(a.get_destination() == "file");
  });
  ASSERT_EQ(result.status, 0) << result.err_text;
  EXPECT_EQ(result.err_text, "");  // nothing reaches standard error
  file = dir.file(default_name(result.pid));
  auto const lines = lines_of(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(tail_of(lines[0]), "ku::log I Now logging to file " + file);
  EXPECT_EQ(tail_of(lines[1]), "ku::log I Diagnostic logging destination: file");
  EXPECT_EQ(tail_of(lines[2]), "ku::log I Diagnostic logging enabled & configured");
  EXPECT_LT(ku_test::line_id_of(lines[0]), ku_test::line_id_of(lines[1]));
  EXPECT_LT(ku_test::line_id_of(lines[1]), ku_test::line_id_of(lines[2]));
}

// Cases in which no file may appear although QZ_DIAGNOSTIC_DEST names one.
class AdminEnvironmentNoSink : public ::testing::TestWithParam<char const*> {};

TEST_P(AdminEnvironmentNoSink, DestinationIsNotReadAndNothingIsPrinted) {
  scratch_dir dir;
  std::string const target = dir.file("x.log");
  auto const result = run_child([&] {
    apply({GetParam(), ("file=" + target).c_str(), nullptr, dir.path().c_str()});
    ku::log::admin a;
    CHILD_CHECK(a.get_destination().empty());
    // Boost.Log's default console sink must stay silent too.
    CHILD_CHECK(a.set_specification("all"));
  });
  ASSERT_EQ(result.status, 0) << result.err_text;
  EXPECT_FALSE(exists(target));
  EXPECT_EQ(result.err_text, "");
}

INSTANTIATE_TEST_SUITE_P(SpecUnsetEmptyOrNone, AdminEnvironmentNoSink,
                         ::testing::Values(nullptr, "", "none", "INFO"),
                         [](auto const& row) { return "case" + std::to_string(row.index); });

TEST(AdminEnvironment, SelectionWithoutDestinationMakesNoSinkAndPrintsNothing) {
  scratch_dir dir;
  auto const result = run_child([&] {
    apply({"all", nullptr, dir.path().c_str(), dir.path().c_str()});
    ku::log::admin a;
    CHILD_CHECK(a.get_specification() == "all");
  });
  ASSERT_EQ(result.status, 0) << result.err_text;
  EXPECT_EQ(result.err_text, "");
  EXPECT_EQ(std::system(("test -z \"$(ls -A " + dir.path() + ")\"").c_str()), 0);
}

// Where "file" alone writes: VORTEN_LOG_DIR, else HOME, else /tmp; an empty
// VORTEN_LOG_DIR counts as unset, an empty HOME gives the bare name.
TEST(AdminEnvironment, DefaultFileDirectory) {
  scratch_dir log_dir, home, cwd;
  struct row {
    char const* log_dir;
    char const* home;
    std::string expected_dir;  // "" = the working directory
  };
  for (row const& r :
       {row{log_dir.path().c_str(), home.path().c_str(), log_dir.path()},
        row{"", home.path().c_str(), home.path()}, row{nullptr, home.path().c_str(), home.path()},
        row{nullptr, "", cwd.path()}, row{nullptr, nullptr, "/tmp"}}) {
    auto const result = run_child([&] {
      CHILD_CHECK(::chdir(cwd.path().c_str()) == 0);
      apply({"info", "file", r.log_dir, r.home});
      ku::log::admin a;
    });
    pid_t const child = result.pid;
    ASSERT_EQ(result.status, 0) << result.err_text;
    std::string const file = r.expected_dir + "/" + default_name(child);
    auto const lines = lines_of(file);
    ASSERT_EQ(lines.size(), 3u) << file;
    std::string const shown = r.expected_dir == cwd.path() ? default_name(child) : file;
    EXPECT_EQ(tail_of(lines[0]), "ku::log I Now logging to file " + shown);
    if (r.expected_dir == "/tmp") ::unlink(file.c_str());
  }
}

}  // namespace

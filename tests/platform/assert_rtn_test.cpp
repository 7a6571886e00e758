// The assertion routine, run in child processes: the exact line it leaves on
// standard error and the SIGABRT that ends the child.
#include "support/child_stderr.hpp"
#include <ku_platform/assert_rtn.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

ku_test::child_outcome run_assertion(char const* function, char const* file, int line,
                                     char const* text) {
  return ku_test::run_in_child([&] { __assert_rtn(function, file, line, text); });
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
    SCOPED_TRACE(testing::Message() << "row " << (&r - rows));
    auto const o = run_assertion(r.function, r.file, r.line, r.text);
    EXPECT_EQ(r.expected, o.stderr_text);
    EXPECT_TRUE(o.aborted()) << o.status;
  }
}

TEST(AssertRtn, WritesALongMessageWhole) {
  std::string const text(200000, 'x');  // larger than a pipe holds at once
  auto const o = run_assertion("f", "g", 1, text.c_str());
  EXPECT_EQ("Assertion failed: (" + text + "), function f, file g, line 1.\n", o.stderr_text);
  EXPECT_TRUE(o.aborted()) << o.status;
}

}  // namespace

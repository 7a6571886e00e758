// The leak session against valgrind's memcheck on one program with known
// leaks (leak_program.cpp): the same live counts, sizes and functions per
// leaking call site. The program runs twice, since valgrind and the
// preloaded instrumentation library cannot run at once.
#include "support/run_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct site {
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;             // valgrind: all blocks; ours: live x size
  std::vector<std::string> functions;  // innermost first
};

// Frames of ours: "[  1] 0x... <image>+<offset> <symbol>+<offset>".
std::vector<site> session_sites(std::string const& out) {
  std::vector<site> sites;
  std::regex const header(R"(^\d+\. Found (\d+) blocks? \((\d+), (\d+)\) in use$)");
  std::regex const frame(R"(^\[ *\d+\] 0x[0-9a-f]{16} .*\+\d{8,} (\S+)\+\d{6,}$)");
  std::istringstream lines(out);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, header)) {
      site s;
      s.blocks = std::stoull(m[1]);
      EXPECT_EQ(m[2], m[3]) << "the test program's sites use one size each";
      s.bytes = s.blocks * std::stoull(m[2]);
      sites.push_back(s);
    } else if (!sites.empty() && std::regex_match(line, m, frame)) {
      sites.back().functions.push_back(m[1]);
    }
  }
  return sites;
}

// Loss records: "==pid== 200 bytes in 5 blocks are definitely lost in loss
// record 1 of 2", then "at"/"by" lines naming the functions.
std::vector<site> valgrind_sites(std::string const& log) {
  std::vector<site> sites;
  std::regex const header(
      R"(^==\d+== ([\d,]+) bytes in ([\d,]+) blocks are .* in loss record .*$)");
  std::regex const frame(R"(^==\d+== +(?:at|by) 0x[0-9A-F]+: (\S+) .*$)");
  auto const number = [](std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ','), text.end());
    return std::stoull(text);
  };
  std::istringstream lines(log);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, header)) {
      site s;
      s.bytes = number(m[1]);
      s.blocks = number(m[2]);
      sites.push_back(s);
    } else if (!sites.empty() && std::regex_match(line, m, frame)) {
      sites.back().functions.push_back(m[1]);
    }
  }
  return sites;
}

// The one site whose stack names `function`, with its stack cut to the
// program's own functions from `function` outwards.
site site_of(std::vector<site> const& sites, std::string const& function) {
  site found;
  int matches = 0;
  for (site const& s : sites) {
    auto const at = std::find(s.functions.begin(), s.functions.end(), function);
    if (at == s.functions.end()) continue;
    ++matches;
    found = s;
    found.functions.assign(at, s.functions.end());
    auto const main_at = std::find(found.functions.begin(), found.functions.end(), "main");
    if (main_at != found.functions.end()) found.functions.erase(main_at + 1, found.functions.end());
  }
  EXPECT_EQ(matches, 1) << "sites naming " << function;
  return found;
}

TEST(LeakSessionAgainstValgrind, SameCountsSizesAndFunctionsPerLeakingSite) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes replace malloc themselves, so the preloaded "
                  "instrumentation library cannot intercept it, and valgrind does not run "
                  "sanitized programs";
#endif
  if (!ku_test::have_program("valgrind")) GTEST_SKIP() << "valgrind is not installed";

  std::string const ours =
      ku_test::run_command(std::string("env LD_PRELOAD=") + KU_KVO_LIBRARY +
                           " VORTEN_MEM_MGR=debug " + KU_LEAK_PROGRAM + " session 2>/dev/null");
  char log_path[] = "/tmp/ku_valgrind_XXXXXX";
  int const fd = ::mkstemp(log_path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ku_test::run_command(std::string("valgrind --leak-check=full --show-leak-kinds=all "
                                   "--num-callers=48 --log-file=") +
                       log_path + " " + KU_LEAK_PROGRAM + " plain");
  std::ifstream log_file(log_path);
  std::string const log((std::istreambuf_iterator<char>(log_file)),
                        std::istreambuf_iterator<char>());
  ::unlink(log_path);

  std::vector<site> const session = session_sites(ours);
  std::vector<site> const memcheck = valgrind_sites(log);
  ASSERT_FALSE(session.empty()) << ours;
  ASSERT_FALSE(memcheck.empty()) << log;
  struct expected {
    char const* function;
    std::uint64_t blocks, bytes;
  };
  for (expected const& e : {expected{"leak_alpha", 5, 200}, expected{"leak_beta", 3, 600}}) {
    SCOPED_TRACE(e.function);
    site const a = site_of(session, e.function);
    site const b = site_of(memcheck, e.function);
    EXPECT_EQ(a.blocks, b.blocks);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.functions, b.functions);
    EXPECT_EQ(a.blocks, e.blocks);
    EXPECT_EQ(a.bytes, e.bytes);
    EXPECT_THAT(a.functions, testing::ElementsAre(e.function, "main"));
  }
  // churn frees all it allocates: neither tool finds it.
  for (auto const* sites : {&session, &memcheck})
    for (site const& s : *sites) EXPECT_THAT(s.functions, testing::Not(testing::Contains("churn")));
}

}  // namespace

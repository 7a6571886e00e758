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
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct site {
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;             // valgrind: all blocks; ours: live x size
  std::vector<std::string> functions;  // innermost first
};

// What follows the "==<pid>== " prefix of a valgrind line, or null.
char const* valgrind_text(std::string const& line) {
  if (line.compare(0, 2, "==") != 0) return nullptr;
  std::size_t const end = line.find("== ", 2);
  return end == std::string::npos ? nullptr : line.c_str() + end + 3;
}

std::uint64_t number(std::string text) {  // "1,400" -> 1400
  text.erase(std::remove(text.begin(), text.end(), ','), text.end());
  return std::stoull(text);
}

// Ours: "0. Found 5 blocks (40, 40) in use", then the symbolic lines
// "[  1] 0x<16 digits> <image>+<offset> <symbol>+<offset>".
std::vector<site> session_sites(std::string const& out) {
  std::vector<site> sites;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned long long blocks = 0, smallest = 0, largest = 0;
    std::size_t const open = line.find(" (");
    if (std::sscanf(line.c_str(), "%*u. Found %llu block", &blocks) == 1 &&
        open != std::string::npos &&
        std::sscanf(line.c_str() + open, " (%llu, %llu) in use", &smallest, &largest) == 2) {
      EXPECT_EQ(smallest, largest) << "the test program's sites use one size each";
      site s;
      s.blocks = blocks;
      s.bytes = blocks * smallest;
      sites.push_back(s);
      continue;
    }
    std::size_t const address = line.find("] 0x");
    if (sites.empty() || line.empty() || line[0] != '[' || address == std::string::npos) continue;
    std::istringstream parts(line.substr(address + 4 + 16));
    std::string image, symbol;
    if (parts >> image >> symbol)
      sites.back().functions.push_back(symbol.substr(0, symbol.rfind('+')));
  }
  return sites;
}

// Valgrind's loss records: "200 bytes in 5 blocks are definitely lost in
// loss record 1 of 2", then "at"/"by" lines naming the functions.
std::vector<site> valgrind_sites(std::string const& log) {
  std::vector<site> sites;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    char const* text = valgrind_text(line);
    if (text == nullptr) continue;
    char bytes[32], blocks[32];
    if (std::sscanf(text, "%31[0-9,] bytes in %31[0-9,] blocks are", bytes, blocks) == 2 &&
        std::strstr(text, " in loss record ") != nullptr) {
      site s;
      s.bytes = number(bytes);
      s.blocks = number(blocks);
      sites.push_back(s);
      continue;
    }
    char where[8], function[256];
    if (!sites.empty() && std::sscanf(text, " %7s %*s %255s", where, function) == 2 &&
        (std::strcmp(where, "at") == 0 || std::strcmp(where, "by") == 0))
      sites.back().functions.push_back(function);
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

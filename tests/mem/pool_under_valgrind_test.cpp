// What a memory tool sees of a pool: this executable, run again under
// valgrind, leaks blocks of a pool; with pooling off each block is a leak of
// its own, with it on they are chunks of one segment. The counts are the
// difference between leaking 5 blocks and none, so leaks of the program
// itself cancel out.
#include "ku/app/init.hpp"
#include "ku/mem/managed_pool.hpp"
#include "support/run_command.hpp"

#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

char const child_variable[] = "KU_TEST_POOL_LEAK";

// The run under valgrind: KU_TEST_POOL_LEAK=<options>:<blocks>.
TEST(PoolLeakChild, LeaksBlocksOfAPool) {
  char const* const spec = std::getenv(child_variable);
  if (spec == nullptr) GTEST_SKIP() << "run under valgrind by PoolUnderValgrind";
  std::string const text(spec);
  std::string const options = text.substr(0, text.find(':'));
  int const blocks = std::atoi(text.substr(text.find(':') + 1).c_str());
  ::setenv("VORTEN_MEM_MGR", options.c_str(), 1);
  static ku::app::init* const guard = new ku::app::init;  // the manager stays reachable
  (void)guard;
  ku::mem::managed_pool* pool = ku::mem::create_managed_pool(24, 64).release();
  for (int i = 0; i < blocks; ++i) ASSERT_NE(nullptr, pool->malloc());
  pool = nullptr;  // the pool and its blocks are lost
}

struct leaks {
  long definitely = 0;  // blocks
  long indirectly = 0;
};

long blocks_after(std::string const& report, std::string const& label) {
  auto const at = report.find(label);
  if (at == std::string::npos) return 0;  // "All heap blocks were freed"
  std::string line = report.substr(at + label.size(), report.find('\n', at) - at - label.size());
  line.erase(std::remove(line.begin(), line.end(), ','), line.end());
  long bytes = -1, blocks = -1;
  EXPECT_EQ(2, std::sscanf(line.c_str(), "%ld bytes in %ld blocks", &bytes, &blocks)) << report;
  return blocks;
}

leaks under_valgrind(std::string const& options, int blocks) {
  char self[PATH_MAX] = {};
  EXPECT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string const report =
      ku_test::run_command(std::string("env ") + child_variable + "=" + options + ":" +
                           std::to_string(blocks) + " valgrind --tool=memcheck --leak-check=full " +
                           self + " --gtest_filter=PoolLeakChild.LeaksBlocksOfAPool 2>&1");
  EXPECT_NE(std::string::npos, report.find("[  PASSED  ] 1 test")) << report;
  return leaks{blocks_after(report, "definitely lost: "),
               blocks_after(report, "indirectly lost: ")};
}

TEST(PoolUnderValgrind, EachBlockOfAnUnpooledPoolIsALeakOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "valgrind cannot run a program built with a sanitizer's runtime";
#endif
  if (!ku_test::have_program("valgrind")) GTEST_SKIP() << "valgrind is not installed";
  leaks const off_none = under_valgrind("off", 0), off_five = under_valgrind("off", 5);
  EXPECT_EQ(5, off_five.definitely - off_none.definitely);
  EXPECT_EQ(0, off_five.indirectly - off_none.indirectly);
  leaks const on_none = under_valgrind("release", 0), on_five = under_valgrind("release", 5);
  EXPECT_EQ(0, on_five.definitely - on_none.definitely);
  EXPECT_EQ(1, on_five.indirectly - on_none.indirectly) << "the one segment, held by the lost pool";
}

}  // namespace

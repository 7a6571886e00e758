// The default context's copy of the environment. The environment block is
// process-wide, hence a file of its own; each test puts the block back.
#include "ku/process/context.hpp"
#include "ku/sysdep/osx/get_environ.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ku::process::context;
using env_t = std::vector<std::pair<std::string, std::string>>;

env_t entries(context const& c) { return env_t(c.environment().begin(), c.environment().end()); }

class EnvironmentBlock : public ::testing::Test {
 protected:
  void TearDown() override { environ = saved_; }
  void use(std::vector<char const*> block) {
    block_.clear();
    for (char const* e : block) block_.push_back(const_cast<char*>(e));
    block_.push_back(nullptr);
    environ = block_.data();
  }

  char** saved_ = environ;
  std::vector<char*> block_;
};

TEST_F(EnvironmentBlock, GetEnvironIsTheProcessBlockItself) {
  EXPECT_EQ(ku::sysdep::osx::get_environ(), environ);
  use({"ONLY=1"});
  EXPECT_EQ(ku::sysdep::osx::get_environ(), block_.data());
}

// The real environment this process was started with, from the kernel: one
// entry per name that differs from the others in more than letter case.
TEST_F(EnvironmentBlock, DefaultContextCopiesTheWholeEnvironment) {
  std::ifstream in("/proc/self/environ", std::ios::binary);
  std::string const all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string, ku::util::lexicographical_iless> names;
  std::istringstream entries_in(all);
  std::vector<std::pair<std::string, std::string>> firsts;
  for (std::string entry; std::getline(entries_in, entry, '\0');) {
    auto const eq = entry.find('=');
    std::string const name = entry.substr(0, eq);
    if (names.insert(name).second)
      firsts.emplace_back(name, eq == std::string::npos ? "" : entry.substr(eq + 1));
  }
  context const c;
  EXPECT_EQ(c.environment().size(), names.size());
  for (auto const& [name, value] : firsts) {
    auto const it = c.environment().find(name);
    ASSERT_NE(it, c.environment().end()) << name;
    EXPECT_EQ(it->first, name);
    EXPECT_EQ(it->second, value) << name;
  }
}

TEST_F(EnvironmentBlock, EntriesSplitAtTheFirstEqualsSign) {
  use({"A=b=c", "B=", "C", "=x"});
  EXPECT_EQ(entries(context()), (env_t{{"", "x"}, {"A", "b=c"}, {"B", ""}, {"C", ""}}));
}

TEST_F(EnvironmentBlock, FirstOfNamesDifferingInCaseWins) {
  use({"Path=/a", "PATH=/b", "path=/c", "Other=1"});
  context c;
  EXPECT_EQ(entries(c), (env_t{{"Other", "1"}, {"Path", "/a"}}));
  c.environment()["PATH"] = "/z";  // the same entry, which keeps its name
  EXPECT_EQ(entries(c), (env_t{{"Other", "1"}, {"Path", "/z"}}));
}

TEST_F(EnvironmentBlock, MissingOrEmptyBlockGivesAnEmptyEnvironment) {
  environ = nullptr;
  EXPECT_TRUE(context().environment().empty());
  use({});
  context const c;
  EXPECT_TRUE(c.environment().empty());
  std::ostringstream os;
  os << c;
  EXPECT_EQ(os.str().rfind("context { environment : {  }, std_in : ", 0), 0u) << os.str();
}

}  // namespace

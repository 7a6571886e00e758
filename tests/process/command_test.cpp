#include "ku/process/command.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using ku::process::command;
using ku::process::make_command;
namespace detail = ku::process::detail;
using args_t = std::vector<std::string>;

std::string text(command const& c) {
  std::ostringstream os;
  os << c;
  return os.str();
}

TEST(Command, MakeCommandTakesArgumentsUpToTheFirstOmittedOne) {
  std::string const& none = detail::unspecified();
  struct row {
    command made;
    args_t args;
    char const* printed;
  };
  row const cases[] = {
      {make_command("ls", "-l"), {"-l"}, "ls -l"},
      {make_command("p", "a", "", "b"), {"a", "", "b"}, "p a  b"},
      {make_command("p", "a", "b", none, "d"), {"a", "b"}, "p a b"},
      {make_command("p", none), {""}, "p "},
      {make_command("p", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"),
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
       "p 1 2 3 4 5 6 7 8 9 10"},
      {make_command("p", "1", "2", "3", "4", "5", "6", "7", "8", "9", none),
       {"1", "2", "3", "4", "5", "6", "7", "8", "9"},
       "p 1 2 3 4 5 6 7 8 9"},
      {make_command("/bin/echo", "two words", "\"q\""),
       {"two words", "\"q\""},
       "/bin/echo two words \"q\""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.printed);
    EXPECT_EQ(c.made.args(), c.args) << c.printed;
    EXPECT_EQ(text(c.made), c.printed);
  }
  // Only the marker's identity counts, not its emptiness.
  std::string const other_empty;
  EXPECT_EQ(make_command("p", "a", other_empty).args(), (args_t{"a", ""}));
  EXPECT_EQ(&detail::unspecified(), &none);
}

TEST(Command, BuiltByHandAndChanged) {
  command c("prog");
  EXPECT_EQ(text(c), "prog");
  EXPECT_TRUE(c.args().empty());
  c.args().push_back("x");
  command copy = c;
  copy.name("other").args().push_back("y");
  EXPECT_EQ(text(c), "prog x");
  EXPECT_EQ(text(copy), "other x y");
}

TEST(Command, ComparesByNameThenArgumentsInByteOrder) {
  // Each row is strictly less than the next.
  std::vector<command> const ascending = {
      command("a"),
      make_command("a", ""),
      make_command("a", "x"),
      make_command("a", "x", "y"),
      make_command("a", "y", "x"),
      make_command("a", "\x80"),  // bytes compare unsigned: after ASCII
      command("b"),
      command("ba"),
  };
  for (std::size_t i = 0; i < ascending.size(); ++i)
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(ascending[i] < ascending[j], i < j)
          << text(ascending[i]) << " / " << text(ascending[j]);
      EXPECT_EQ(ascending[i] == ascending[j], i == j);
      EXPECT_EQ(ascending[i] != ascending[j], i != j);
    }
  EXPECT_EQ(make_command("a", "x", "y"), make_command("a", "x", "y"));
}

}  // namespace

// The selection and destination grammars, row by row.
#include "log/grammars.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ku::log::detail::parse_destination;
using ku::log::detail::parse_selection;

// One row: the input, the bits it must select and the unread remainder. Names combine by OR, so
// "info,warning, error" gives 8 | 128 | 256 = 392, while "infoinfo" stays at 8.
struct selection_case {
  std::string text;
  unsigned int mask;
  std::string rest;  // the text after the stopping point
};

class SelectionGrammar : public ::testing::TestWithParam<selection_case> {};

// A match is expected on every row, even "INFO", where nothing is consumed and the mask is 0.
// Unknown text therefore shows only in the stopping point, not in `matched`.
TEST_P(SelectionGrammar, MaskAndStoppingPoint) {
  selection_case const& c = GetParam();
  unsigned int mask = 0xDEADu;  // the grammar starts from 0 itself
  auto const outcome = parse_selection(c.text, mask);
  EXPECT_TRUE(outcome.matched);
  EXPECT_EQ(mask, c.mask);
  // For "info,bogus" four characters are consumed, so the rest is ",bogus": a separator with no
  // name after it is given back. Input read to its end leaves an empty rest, as `substr` accepts a
  // position equal to the size.
  EXPECT_EQ(c.text.substr(outcome.consumed), c.rest);
}

// Names apply from left to right: in "all,none,error" `none` clears what `all` set, leaving 256. A
// name needs no boundary after it, so "debugging" selects 4 and stops at "ging". The row with a
// NUL passes explicit lengths, because a plain literal would end at that byte. Tests are named by
// row index, since the texts hold characters not allowed in test names; inserting a row renames
// those after it.
INSTANTIATE_TEST_SUITE_P(
    Rows, SelectionGrammar,
    ::testing::Values(
        selection_case{"", 0, ""}, selection_case{"info", 8, ""},
        selection_case{"info,warning, error", 392, ""}, selection_case{"info warning", 136, ""},
        selection_case{"all", 0xFFFFFFFFu, ""}, selection_case{"all,none,error", 256, ""},
        selection_case{"info none", 0, ""}, selection_case{"none,debug", 4, ""},
        selection_case{"info,bogus", 8, ",bogus"}, selection_case{"info,", 8, ","},
        selection_case{"INFO", 0, "INFO"}, selection_case{" \t\n\v\f\r", 0, ""},
        selection_case{"infoinfo", 8, ""}, selection_case{"info,,warning", 8, ",,warning"},
        selection_case{"none", 0, ""}, selection_case{"allnone", 0, ""},
        selection_case{"scope_exit", 64, ""}, selection_case{"scope_entryx", 32, "x"},
        selection_case{"infowarning", 136, ""}, selection_case{"debugging", 4, "ging"},
        selection_case{"info ", 8, ""}, selection_case{"info ,bogus", 8, ",bogus"},
        selection_case{"  data , parameter\tdebug", 7, ""},
        selection_case{"event critical", 528, ""}, selection_case{"in fo", 0, "in fo"},
        // A byte above 127 is no whitespace and ends the parse.
        selection_case{"info\xe9", 8, "\xe9"}, selection_case{"info\xa0warning", 8, "\xa0warning"},
        selection_case{std::string("info\0warning", 12), 8, std::string("\0warning", 8)}),
    [](auto const& row) { return "row" + std::to_string(row.index); });

// Records the handler calls in order.
class recording_handler : public ku::log::detail::destination_handler {
 public:
  virtual ~recording_handler() = default;
  std::vector<std::string> calls;
  void init_debug_sink() override { calls.push_back("debug"); }
  // A missing name is recorded as "file", which keeps it distinct from an empty one, "file()".
  void init_file_sink(boost::optional<std::string> name) override {
    calls.push_back(name ? "file(" + *name + ")" : "file");
  }
  void init_syslog_sink() override { calls.push_back("syslog"); }
};

// `calls` lists the expected handler calls in order, repeats included: "file,file" must make two.
struct destination_case {
  std::string text;
  std::vector<std::string> calls;
  std::string rest;
};

class DestinationGrammar : public ::testing::TestWithParam<destination_case> {};

// Each row gets a new handler, so calls from one row can't leak into the next.
TEST_P(DestinationGrammar, CallsAndStoppingPoint) {
  destination_case const& c = GetParam();
  recording_handler handler;
  auto const outcome = parse_destination(c.text, handler);
  EXPECT_TRUE(outcome.matched);
  EXPECT_EQ(handler.calls, c.calls);
  EXPECT_EQ(c.text.substr(outcome.consumed), c.rest);
}

using calls = std::vector<std::string>;

// A file name runs up to the next comma and keeps inner and trailing blanks: "file = x.log ,debug"
// names "x.log " with its space. When only blanks or nothing follow the equals sign, the sink is
// made without a name and parsing stops at the "=".
INSTANTIATE_TEST_SUITE_P(
    Rows, DestinationGrammar,
    ::testing::Values(destination_case{"file", calls{"file"}, ""},
                      destination_case{"file=/var/tmp/x.log", calls{"file(/var/tmp/x.log)"}, ""},
                      destination_case{"file = x.log ,debug", calls{"file(x.log )", "debug"}, ""},
                      destination_case{"debug syslog", calls{"debug", "syslog"}, ""},
                      destination_case{"file=", calls{"file"}, "="},
                      destination_case{"syslog,,file", calls{"syslog"}, ",,file"},
                      destination_case{"File", calls{}, "File"}, destination_case{"", calls{}, ""},
                      destination_case{"file=a,b", calls{"file(a)"}, ",b"},
                      destination_case{"file=,debug", calls{"file"}, "=,debug"},
                      destination_case{"file= ,debug", calls{"file"}, "= ,debug"},
                      destination_case{"filex", calls{"file"}, "x"},
                      destination_case{"file,file", calls{"file", "file"}, ""},
                      destination_case{"debugfile=b", calls{"debug", "file(b)"}, ""},
                      destination_case{"file=a b\tc ", calls{"file(a b\tc )"}, ""},
                      destination_case{"file=\xc3\xa9t\xc3\xa9.log",
                                       calls{"file(\xc3\xa9t\xc3\xa9.log)"}, ""},
                      destination_case{"file=100%.log", calls{"file(100%.log)"}, ""},
                      destination_case{"file=a=b", calls{"file(a=b)"}, ""},
                      destination_case{"syslog ,", calls{"syslog"}, ","},
                      destination_case{"  debug  ", calls{"debug"}, ""}),
    [](auto const& row) { return "row" + std::to_string(row.index); });

class throwing_handler : public recording_handler {
 public:
  // Throws without recording, so the failed call leaves no entry; the other two sinks still record
  // through the base class.
  void init_file_sink(boost::optional<std::string>) override {
    throw std::runtime_error("cannot make sink");
  }
};

TEST(DestinationGrammarActions, AnExceptionLeavesTheParseAndEarlierCallsStand) {
  throwing_handler handler;
  EXPECT_THROW(parse_destination("debug,file,syslog", handler), std::runtime_error);
  // `debug` was handled before the throw and `syslog` was never reached. A list of two or more
  // elements here would need parentheses, because the macro splits its arguments at commas inside
  // braces.
  EXPECT_EQ(handler.calls, calls{"debug"});
}

}  // namespace

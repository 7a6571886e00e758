#include "ku/io/uostream.hpp"

#include "ku/io/ustreambuf_adaptor.hpp"
#include "ku/io/ustreambuf_aggregator.hpp"
#include "ku/io/ustring_output.hpp"
#include "support/run_command.hpp"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>

namespace {

using ustring = std::basic_string<unsigned short>;

ustring us(std::u16string const& s) { return ustring(s.begin(), s.end()); }

// What iconv makes of the code units (little-endian) in `encoding`.
std::string iconv_of(ustring const& text, std::string const& encoding) {
  std::string raw;
  for (unsigned short unit : text) {
    raw += static_cast<char>(unit & 0xff);
    raw += static_cast<char>(unit >> 8);
  }
  return ku_test::run_command("iconv -f UTF-16LE -t " + encoding, raw);
}

TEST(Uostream, TextMatchesIconv) {
  struct row {
    char const* what;
    std::u16string text;
  };
  row const rows[] = {
      {"ASCII", u"Hello, world!"},
      {"accented", u"d\u00e9j\u00e0 vu, na\u00efve, \u00c5ngstr\u00f6m"},
      {"CJK", u"\u4f60\u597d\uff0c\u4e16\u754c \u3053\u3093\u306b\u3061\u306f"},
      {"emoji", u"\U0001F600 \U0001F680\U0001F30D"},
      {"mixed", u"a\u00e9\u4e2d\U0001F600z"},
  };
  for (char const* encoding : {"UTF-8", "UTF-16BE"}) {
    SCOPED_TRACE(encoding);
    for (row const& r : rows) {
      SCOPED_TRACE(testing::Message() << "row " << (&r - rows));
      auto bytes = boost::make_shared<std::stringbuf>();
      ku::io::uostream out(ku::io::make_ustreambuf_adaptor(bytes, encoding));
      ustring const text = us(r.text);
      out << text;
      out.flush();
      EXPECT_TRUE(out.good());
      EXPECT_EQ(bytes->str(), iconv_of(text, encoding)) << r.what << " in " << encoding;
      if (encoding == std::string("UTF-8")) {
        std::ostringstream narrow;
        narrow << text;
        EXPECT_EQ(narrow.str(), iconv_of(text, encoding)) << r.what << " to a narrow stream";
      }
    }
  }
}

TEST(Uostream, EndlPaddingAndNumbersWork) {
  auto bytes = boost::make_shared<std::stringbuf>();
  ku::io::uostream out(ku::io::make_ustreambuf_adaptor(bytes, "UTF-8"));
  ustring const blank = us(u" ");
  out << std::setw(6) << 42 << blank << std::left << std::setfill(static_cast<unsigned short>('*'))
      << std::setw(5) << us(u"\u00e9t\u00e9") << std::right << std::hex << 255 << std::dec << blank
      << -3.5 << std::endl;
  out.put('!');
  EXPECT_TRUE(out.good());
  EXPECT_EQ(bytes->str(), "    42 \xC3\xA9t\xC3\xA9**ff -3.5\n!");
}

TEST(Uostream, SetbufSwapsBuffersAndOnlyThenClearsTheState) {
  auto bytes = boost::make_shared<std::stringbuf>();
  auto first = ku::io::make_ustreambuf_adaptor(bytes, "UTF-8");
  ku::io::uostream out(first);
  EXPECT_EQ(out.getbuf(), first);
  out.setstate(std::ios_base::failbit);
  out.setbuf(first);
  EXPECT_TRUE(out.fail()) << "the stream's own buffer changes nothing";

  auto other_bytes = boost::make_shared<std::stringbuf>();
  auto second = ku::io::make_ustreambuf_adaptor(other_bytes, "UTF-8");
  out.setbuf(second);
  EXPECT_TRUE(out.good());
  EXPECT_EQ(out.getbuf(), second);
  EXPECT_EQ(out.rdbuf(), second.get());
  out << us(u"two");
  EXPECT_EQ(other_bytes->str(), "two");
  EXPECT_EQ(bytes->str(), "");
}

TEST(Uostream, TeeOfTwoEncodings) {
  auto utf8 = boost::make_shared<std::stringbuf>();
  auto utf16 = boost::make_shared<std::stringbuf>();
  ku::io::uostream out(
      ku::io::make_ustreambuf_aggregator({ku::io::make_ustreambuf_adaptor(utf8, "UTF-8"),
                                          ku::io::make_ustreambuf_adaptor(utf16, "UTF-16LE")}));
  ustring const text = us(u"\u00e9\U0001F600");
  out << text << std::endl;
  EXPECT_EQ(utf8->str(), "\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(utf16->str(), std::string("\xE9\x00\x3D\xD8\x00\xDE\x0A\x00", 8));
}

TEST(NarrowOutput, WidthPadsAndNullSetsBadbit) {
  std::ostringstream os;
  os << std::setw(10) << us(u"abc") << '|' << std::left << std::setw(5) << us(u"xy").c_str() << '|';
  EXPECT_EQ(os.str(), "       abc|xy   |");
  unsigned short const* none = nullptr;
  os << none;
  EXPECT_TRUE(os.bad());
}

}  // namespace

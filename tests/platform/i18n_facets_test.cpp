// The facets that make a UTF-16 stream usable: numbers, padding, case.
#include "support/own_process.hpp"
#include <ku/i18n/facet.hpp>
#include <ku/i18n/ustring.hpp>

#include <gtest/gtest.h>

#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using ku::i18n::ustring;
using ustringstream = std::basic_stringstream<unsigned short>;

ustring w(std::string const& ascii) { return ku::i18n::to_ustring(ascii); }

TEST(Utf16Facets, StreamWritesNumbersAndPads) {
  ustringstream out;
  out.imbue(ku::i18n::facet::get_global_std_locale());
  ustring const bar = w("|");
  out << std::setw(6) << 42 << bar << -7 << bar << 3.5 << bar << std::boolalpha << true << bar
      << std::hex << 255 << bar << std::left << std::setw(4) << w("ab") << bar;
  EXPECT_TRUE(out.good());
  EXPECT_EQ(out.str(), w("    42|-7|3.5|true|ff|ab  |"));
}

TEST(Utf16Facets, StreamReadsNumbers) {
  ustringstream in(w("  123 -4.25 false"));
  in.imbue(ku::i18n::facet::get_global_std_locale());
  int i = 0;
  double d = 0;
  bool b = true;
  in >> i >> d >> std::boolalpha >> b;
  EXPECT_FALSE(in.fail());
  EXPECT_EQ(i, 123);
  EXPECT_EQ(d, -4.25);
  EXPECT_FALSE(b);
}

TEST(Utf16Facets, ClassifiesAndMapsCase) {
  std::locale const utf16 = ku::i18n::facet::get_global_std_locale();
  auto const& ct = std::use_facet<std::ctype<unsigned short>>(utf16);
  EXPECT_TRUE(ct.is(std::ctype_base::digit, '7'));
  EXPECT_TRUE(ct.is(std::ctype_base::space, ' '));
  EXPECT_FALSE(ct.is(std::ctype_base::alpha, '7'));
  EXPECT_EQ(ct.toupper('a'), 'A');
  EXPECT_EQ(ct.tolower('Q'), 'q');
  EXPECT_EQ(ct.narrow(0x20AC, '?'), '?');
  EXPECT_EQ(ct.widen('\xE9'), 0xE9);
  EXPECT_FALSE(ct.is(std::ctype_base::alpha | std::ctype_base::print, 0xD800));
  EXPECT_EQ(ct.toupper(0xD800), 0xD800);
  bool have_c_utf8 = true;
  try {
    std::locale("C.UTF-8");
  } catch (std::runtime_error const&) {
    have_c_utf8 = false;
  }
  if (have_c_utf8) {
    EXPECT_TRUE(ct.is(std::ctype_base::alpha, 0x3A9));  // Greek capital omega
    EXPECT_EQ(ct.toupper(0xE9), 0xC9);
  }
}

// The numeric punctuation follows the global std::locale of the time.
TEST(Utf16Facets, PunctuationFollowsTheGlobalLocale) {
  ku_test::in_own_process([] {
    struct comma_decimal : std::numpunct<char> {
      char do_decimal_point() const override { return ','; }
      char do_thousands_sep() const override { return '.'; }
      std::string do_grouping() const override { return "\3"; }
    };
    std::locale::global(std::locale(std::locale::classic(), new comma_decimal));
    ustringstream out;
    out.imbue(ku::i18n::facet::get_global_std_locale());
    out << 1234567 << w(" ") << 2.5;
    EXPECT_EQ(out.str(), w("1.234.567 2,5"));
  });
}

}  // namespace

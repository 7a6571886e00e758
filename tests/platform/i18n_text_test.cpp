// UTF-16 <-> UTF-8 conversion, checked against iconv and Python's codecs.
#include "support/run_command.hpp"
#include "support/ustring.hpp"
#include <ku/i18n/ustring.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using ku::i18n::to_string;
using ku::i18n::to_ustring;
using ku::i18n::ustring;

using ku_test::u;

std::string as_utf16le_bytes(ustring const& text) {
  std::string bytes;
  for (unsigned short unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

ustring from_utf16le_bytes(std::string const& bytes) {
  ustring text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<unsigned short>(static_cast<unsigned char>(bytes[i]) |
                                               (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return text;
}

// Valid UTF-16 from every range: ASCII, two- and three-byte forms and pairs.
ustring random_text(std::mt19937& random, int length) {
  std::uniform_int_distribution<int> kind(0, 3);
  ustring text;
  for (int i = 0; i < length; ++i) {
    switch (kind(random)) {
      case 0: text.push_back(std::uniform_int_distribution<unsigned short>(1, 0x7F)(random)); break;
      case 1:
        text.push_back(std::uniform_int_distribution<unsigned short>(0x80, 0x7FF)(random));
        break;
      case 2: {
        unsigned short unit;
        do unit = std::uniform_int_distribution<unsigned short>(0x800, 0xFFFF)(random);
        while (unit >= 0xD800 && unit <= 0xDFFF);
        text.push_back(unit);
        break;
      }
      default: {
        char32_t const cp = std::uniform_int_distribution<char32_t>(0x10000, 0x10FFFF)(random);
        text.push_back(static_cast<unsigned short>(0xD800 + ((cp - 0x10000) >> 10)));
        text.push_back(static_cast<unsigned short>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      }
    }
  }
  return text;
}

TEST(I18nText, AgreesWithIconvOnValidText) {
  if (!ku_test::have_program("iconv")) GTEST_SKIP() << "iconv is not installed";
  std::mt19937 random(7);
  ustring text = u({'A', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0});  // includes an embedded NUL
  text += random_text(random, 3000);
  std::string const ours = to_string(text);
  EXPECT_EQ(ours, ku_test::run_command("iconv -f UTF-16LE -t UTF-8", as_utf16le_bytes(text)));
  EXPECT_EQ(to_ustring(ours), text);
}

TEST(I18nText, LoneSurrogatesBecomeReplacementCharacters) {
  struct row {
    ustring in;
    std::string out;
  };
  std::vector<row> const table = {
      {u({0xD800}), "\xEF\xBF\xBD"},
      {u({0xDC00, 'a'}),
       "\xEF\xBF\xBD"
       "a"},
      {u({'a', 0xD800, 'b'}),
       "a\xEF\xBF\xBD"
       "b"},
      {u({0xD800, 0xD800, 0xDC00}), "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {u({}), ""},
  };
  for (auto const& r : table) EXPECT_EQ(to_string(r.in), r.out);
}

// Malformed UTF-8 is replaced exactly as Python's "replace" error handler
// does it (one U+FFFD per maximal invalid subsequence).
TEST(I18nText, MalformedUtf8IsReplacedLikePython) {
  std::vector<std::string> const samples = {
      "\x80",
      "\xC0\xAF",
      "\xE0\x80\x80",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xF0\x9F\x98",
      "a\xE2\x82"
      "b",
      "\xFF\xFE",
      "\xC3",
      "ok \xE2\x82\xAC",
      std::string("a\0b", 3),
  };
  if (!ku_test::have_program("python3")) GTEST_SKIP() << "python3 is not installed";
  std::string joined;
  for (auto const& s : samples) joined += s + '\n';
  std::string const python = ku_test::run_command(
      "python3 -c \"import sys; sys.stdout.buffer.write("
      "sys.stdin.buffer.read().decode('utf-8', 'replace').encode('utf-16-le'))\"",
      joined);
  ustring ours;
  for (auto const& s : samples) ours += to_ustring(s) + u({'\n'});
  EXPECT_EQ(ours, from_utf16le_bytes(python));
}

}  // namespace

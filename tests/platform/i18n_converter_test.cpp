// The stream converter: any split of input and output gives the same bytes,
// every call makes progress, and a split surrogate pair waits for its half.
#include "support/ustring.hpp"
#include <ku/i18n/stream_converter.hpp>
#include <ku/i18n/ustring.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ku::i18n::stream_codecvt_ustring_to_string;
using ku::i18n::stream_converter;
using ku::i18n::ustring;

using ku_test::u;

// Converts `text` in random pieces through random windows (at least one
// byte), checking that every call that reports more work made progress.
std::string convert_in_pieces(stream_converter<char, unsigned short>& converter,
                              ustring const& text, std::mt19937& random, bool last = true) {
  std::uniform_int_distribution<std::size_t> piece(0, 7), window(1, 9);
  std::string out;
  std::size_t done = 0;
  while (done < text.size() || done == 0) {
    std::size_t const n = std::min(piece(random), text.size() - done);
    unsigned short const* from = text.data() + done;
    unsigned short const* const from_end = from + n;
    bool const final_piece = done + n == text.size();
    for (;;) {
      char buffer[16];
      char* to = buffer;
      char* const to_end = buffer + window(random);
      unsigned short const* const from_before = from;
      int const more = converter.convert(to, to_end, from, from_end, last && final_piece);
      out.append(buffer, to);
      if (!more) break;
      EXPECT_TRUE(to != buffer || from != from_before) << "no progress";
      if (to == buffer && from == from_before) return out;
    }
    EXPECT_EQ(from, from_end);
    done += n;
    if (text.empty()) break;
  }
  return out;
}

std::string utf16_bytes(ustring const& text, bool little_endian) {
  std::string bytes;
  for (unsigned short unit : text) {
    char const lo = static_cast<char>(unit & 0xFF), hi = static_cast<char>(unit >> 8);
    bytes += little_endian ? std::string{lo, hi} : std::string{hi, lo};
  }
  return bytes;
}

TEST(StreamConverter, AnySplitGivesTheWholeTextsBytes) {
  std::mt19937 random(11);
  ustring text = u({'h', 0xE9, 0x20AC, 0xD83D, 0xDE00, 'x', 0xD834, 0xDD1E, 0});
  for (int i = 0; i < 6; ++i) text += text;
  for (int round = 0; round < 20; ++round) {
    stream_codecvt_ustring_to_string utf8("UTF-8", true);
    EXPECT_EQ(convert_in_pieces(utf8, text, random), ku::i18n::to_string(text));
    stream_codecvt_ustring_to_string le("utf-16le", true);
    EXPECT_EQ(convert_in_pieces(le, text, random), utf16_bytes(text, true));
    stream_codecvt_ustring_to_string be("UTF_16BE", true);
    EXPECT_EQ(convert_in_pieces(be, text, random), utf16_bytes(text, false));
  }
}

TEST(StreamConverter, SinglyByteEncodingsSubstitute) {
  std::mt19937 random(3);
  ustring const text = u({'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 'z'});
  stream_codecvt_ustring_to_string latin1("ISO-8859-1", true);
  EXPECT_EQ(convert_in_pieces(latin1, text, random), "a\xE9??z");
  stream_codecvt_ustring_to_string ascii("US-ASCII", true);
  EXPECT_EQ(convert_in_pieces(ascii, text, random), "a???z");
  EXPECT_EQ(latin1.encoding(), "ISO-8859-1");
  EXPECT_EQ(ascii.encoding(), "US-ASCII");
}

TEST(StreamConverter, SplitPairWaitsForItsSecondHalf) {
  stream_codecvt_ustring_to_string converter("UTF-8", true);
  ustring const first = u({'a', 0xD83D}), second = u({0xDE00, 'b'});
  char buffer[16];
  char* to = buffer;
  unsigned short const* from = first.data();
  EXPECT_EQ(converter.convert(to, buffer + 16, from, first.data() + 2, false), 0);
  EXPECT_EQ(from, first.data() + 2);  // the high half is taken in
  EXPECT_EQ(std::string(buffer, to), "a");
  EXPECT_EQ(converter.flush(), 1);  // still waiting, not dropped
  from = second.data();
  EXPECT_EQ(converter.convert(to, buffer + 16, from, second.data() + 2, false), 0);
  EXPECT_EQ(std::string(buffer, to),
            "a\xF0\x9F\x98\x80"
            "b");
  EXPECT_EQ(converter.flush(), 0);
}

TEST(StreamConverter, UnpairedHalvesAreReplacedWhereTheyCannotPair) {
  struct row {
    ustring in;
    std::string out;
  };
  std::vector<row> const table = {
      {u({0xD800, 'x'}), "\xEF\xBF\xBDx"},  // high half, then no low one
      {u({0xDC00}), "\xEF\xBF\xBD"},        // low half alone
      {u({0xD800, 0xD801, 0xDC01}), "\xEF\xBF\xBD\xF0\x90\x90\x81"},
      {u({'y', 0xD800}), "y\xEF\xBF\xBD"},  // high half at the very end
  };
  std::mt19937 random(5);
  for (auto const& r : table) {
    stream_codecvt_ustring_to_string converter("UTF-8", true);
    EXPECT_EQ(convert_in_pieces(converter, r.in, random), r.out);
  }
}

TEST(StreamConverter, WithoutSubstitutionBadInputThrowsAndStays) {
  stream_codecvt_ustring_to_string latin1("latin1", false);
  ustring const text = u({'a', 0x20AC, 'b'});
  char buffer[8];
  char* to = buffer;
  unsigned short const* from = text.data();
  EXPECT_THROW(latin1.convert(to, buffer + 8, from, text.data() + 3, false), std::range_error);
  EXPECT_EQ(std::string(buffer, to), "a");
  EXPECT_EQ(from, text.data() + 1);  // the euro sign is left for the caller

  stream_codecvt_ustring_to_string utf8("UTF-8", false);
  ustring const lone = u({0xDC00});
  from = lone.data();
  to = buffer;
  EXPECT_THROW(utf8.convert(to, buffer + 8, from, lone.data() + 1, true), std::range_error);
}

TEST(StreamConverter, UnknownEncodingIsRefused) {
  EXPECT_THROW(stream_codecvt_ustring_to_string("EBCDIC-NOPE", true), std::invalid_argument);
  EXPECT_EQ(stream_codecvt_ustring_to_string("", true).encoding(), "UTF-8");
}

// Owned through its base and destroyed through the base's virtual
// destructor, as a stream buffer holds it.
TEST(StreamConverter, WorksThroughItsBase) {
  std::shared_ptr<stream_converter<char, unsigned short>> converter(
      new stream_codecvt_ustring_to_string("UTF-8", true));
  ustring const text = u({0x41, 0x3A9});
  char buffer[8];
  char* to = buffer;
  unsigned short const* from = text.data();
  EXPECT_EQ(converter->convert(to, buffer + 8, from, text.data() + 2, false), 0);
  EXPECT_EQ(std::string(buffer, to), "A\xCE\xA9");
  EXPECT_EQ(converter->flush(), 0);
}

}  // namespace

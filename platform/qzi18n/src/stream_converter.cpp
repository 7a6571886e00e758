/*
 * Converts UTF-16 units to bytes of a chosen encoding, piece by piece. convert takes in one code
 * point at a time, stage encodes it into pending_, and the next pass of the loop copies those
 * bytes out. Two things carry over between calls: bytes that did not fit the output, and a high
 * surrogate whose partner has not arrived. The substitute flag decides whether unconvertible input
 * is replaced or raises std::range_error.
 */
#include "ku/i18n/stream_converter.hpp"

#include "utf.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace ku {
namespace i18n {
namespace {

// UTF-8, utf_8 and Utf8 all become utf8. The unsigned cast keeps tolower defined for bytes above
// 0x7F.
std::string normalised(std::string const& name) {
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace

stream_codecvt_ustring_to_string::stream_codecvt_ustring_to_string(std::string const& encoding,
                                                                   bool substitute)
    : substitute_(substitute) {
  std::string const n = normalised(encoding);
  if (n.empty() || n == "utf8") {
    target_ = target::utf8;
  } else if (n == "utf16le") {
    target_ = target::utf16le;
  } else if (n == "utf16be") {
    target_ = target::utf16be;
  } else if (n == "iso88591" || n == "latin1") {
    target_ = target::latin1;
  } else if (n == "usascii" || n == "ascii") {
    target_ = target::ascii;
  } else {
    throw std::invalid_argument("stream converter: unknown encoding \"" + encoding + "\"");
  }
}

stream_codecvt_ustring_to_string::~stream_codecvt_ustring_to_string() = default;

std::string stream_codecvt_ustring_to_string::encoding() const {
  switch (target_) {
    case target::utf8: return "UTF-8";
    case target::utf16le: return "UTF-16LE";
    case target::utf16be: return "UTF-16BE";
    case target::latin1: return "ISO-8859-1";
    case target::ascii: return "US-ASCII";
  }
  return "UTF-8";
}

// Overwrites pending_, so convert calls it only when that is drained. False means the target
// cannot hold cp and nothing is staged.
bool stream_codecvt_ustring_to_string::stage(char32_t cp) {
  pending_begin_ = 0;
  switch (target_) {
    case target::utf8: pending_end_ = utf::encode_utf8(cp, pending_); return true;
    case target::utf16le:
    case target::utf16be: {
      uchar units[2];
      unsigned const count = utf::encode_utf16(cp, units);
      pending_end_ = 0;
      for (unsigned i = 0; i < count; ++i) {
        // U+1F600 is the units D83D DE00: bytes 3D D8 00 DE in little-endian order, D8 3D DE 00 in
        // big-endian.
        char const lo = static_cast<char>(units[i] & 0xFF), hi = static_cast<char>(units[i] >> 8);
        pending_[pending_end_++] = target_ == target::utf16le ? lo : hi;
        pending_[pending_end_++] = target_ == target::utf16le ? hi : lo;
      }
      return true;
    }
    case target::latin1:
    case target::ascii: {
      char32_t const limit = target_ == target::latin1 ? 0x100 : 0x80;
      if (cp >= limit && !substitute_) {
        pending_end_ = 0;
        return false;
      }
      pending_[0] = cp < limit ? static_cast<char>(cp) : '?';
      pending_end_ = 1;
      return true;
    }
  }
  return false;
}

void stream_codecvt_ustring_to_string::stage_or_throw(char32_t cp, bool unpaired) {
  if (unpaired && !substitute_) {
    char text[80];
    std::snprintf(text, sizeof text, "stream converter: unpaired surrogate U+%04X",
                  static_cast<unsigned>(cp));
    throw std::range_error(text);
  }
  // With substitution on, a lone half becomes U+FFFD, which Latin-1 and ASCII in turn write as
  // '?'.
  if (!stage(unpaired ? utf::replacement : cp)) {
    char text[80];
    std::snprintf(text, sizeof text, "stream converter: U+%04X cannot be written in %s",
                  static_cast<unsigned>(cp), encoding().c_str());
    throw std::range_error(text);
  }
}

// Returns 1 when the output is full and 0 when the input is used up. After a 1, from may already
// equal from_end while bytes are still staged, so another call is needed to get them.
int stream_codecvt_ustring_to_string::convert(char*& to, char* to_end, uchar const*& from,
                                              uchar const* from_end, bool last) {
  for (;;) {
    while (pending_begin_ < pending_end_ && to < to_end) *to++ = pending_[pending_begin_++];
    if (pending_begin_ < pending_end_) return 1;  // window full, bytes still staged
    pending_begin_ = pending_end_ = 0;

    if (from == from_end) {
      // Without last, a held high half waits for the next call and the result is still 0.
      if (last && high_surrogate_ != 0) {
        uchar const lone = high_surrogate_;
        high_surrogate_ = 0;
        stage_or_throw(lone, true);
        continue;
      }
      return 0;
    }

    uchar const unit = *from;
    if (high_surrogate_ != 0) {
      uchar const high = high_surrogate_;
      if (utf::is_low_surrogate(unit)) {
        // Staged before the state changes: if this throws, the high half and from stand as they
        // were.
        stage_or_throw(utf::combine(high, unit), false);
        high_surrogate_ = 0;
        ++from;
      } else {
        // The unit after a lone high half is converted on its own next time.
        high_surrogate_ = 0;
        stage_or_throw(high, true);
      }
    } else if (utf::is_high_surrogate(unit)) {
      high_surrogate_ = unit;
      ++from;
    } else {
      stage_or_throw(unit, utf::is_low_surrogate(unit));
      ++from;
    }
  }
}

// Writes nothing; it only reports a held high half, which convert with last set puts out.
int stream_codecvt_ustring_to_string::flush() { return high_surrogate_ != 0 ? 1 : 0; }

}  // namespace i18n
}  // namespace ku

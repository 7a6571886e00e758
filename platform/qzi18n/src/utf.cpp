#include "utf.hpp"

namespace ku {
namespace i18n {
namespace utf {

unsigned encode_utf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace utf

std::string to_string(ustring const& text) {
  std::string out;
  out.reserve(text.size());
  char bytes[4];
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (utf::is_high_surrogate(text[i]) && i + 1 < text.size() &&
        utf::is_low_surrogate(text[i + 1])) {
      cp = utf::combine(text[i], text[i + 1]);
      ++i;
    } else if (utf::is_high_surrogate(text[i]) || utf::is_low_surrogate(text[i])) {
      cp = utf::replacement;
    }
    out.append(bytes, utf::encode_utf8(cp, bytes));
  }
  return out;
}

// Malformed input is replaced the way Unicode recommends ("maximal subpart"):
// one U+FFFD for each lead byte with the continuation bytes that were still
// valid after it, so a good character that follows is never swallowed.
ustring to_ustring(std::string const& utf8) {
  ustring out;
  out.reserve(utf8.size());
  std::size_t const n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char const lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    unsigned length;
    char32_t cp;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
      if (lead == 0xF0) low = 0x90;   // no overlong forms
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      out.push_back(utf::replacement);
      ++i;
      continue;
    }
    unsigned taken = 1;
    for (; taken < length && i + taken < n; ++taken) {
      unsigned char const c = static_cast<unsigned char>(utf8[i + taken]);
      if (c < low || c > high) break;
      low = 0x80;
      high = 0xBF;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (taken < length) {
      out.push_back(utf::replacement);
    } else {
      utf::append_utf16(out, cp);
    }
    i += taken;
  }
  return out;
}

}  // namespace i18n
}  // namespace ku

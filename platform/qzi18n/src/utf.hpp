// Code-point helpers shared by the conversions of this library.
#ifndef KU_I18N_SRC_UTF_HPP
#define KU_I18N_SRC_UTF_HPP

#include "ku/i18n/ustring.hpp"

namespace ku {
namespace i18n {
namespace utf {

constexpr char32_t replacement = 0xFFFD;

inline bool is_high_surrogate(uchar u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_low_surrogate(uchar u) { return u >= 0xDC00 && u <= 0xDFFF; }
inline char32_t combine(uchar high, uchar low) {
  return 0x10000 + ((char32_t(high) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
}

// Writes the UTF-8 form of a scalar value (not a surrogate, at most
// U+10FFFF) to out[0..3]; returns its length.
unsigned encode_utf8(char32_t code_point, char* out);

// Writes the UTF-16 form of a scalar value to out[0..1]; returns 1 or 2.
inline unsigned encode_utf16(char32_t code_point, uchar* out) {
  if (code_point < 0x10000) {
    out[0] = static_cast<uchar>(code_point);
    return 1;
  }
  out[0] = static_cast<uchar>(0xD800 + ((code_point - 0x10000) >> 10));
  out[1] = static_cast<uchar>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
  return 2;
}

// Appends one scalar value as one or two UTF-16 units.
inline void append_utf16(ustring& out, char32_t code_point) {
  uchar units[2];
  out.append(units, encode_utf16(code_point, units));
}

}  // namespace utf
}  // namespace i18n
}  // namespace ku

#endif

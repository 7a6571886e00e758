// UTF-16 text, the product's string type for user-facing messages, and its
// conversions to and from UTF-8.
//
// std::basic_string<unsigned short> needs no library of its own: libstdc++
// instantiates it entirely from its headers. Conversions never fail: a lone
// surrogate (UTF-16) or a malformed sequence (UTF-8) becomes U+FFFD.
#ifndef KU_I18N_USTRING_HPP
#define KU_I18N_USTRING_HPP

#include <string>

namespace ku {
namespace i18n {

using uchar = unsigned short;
using ustring = std::basic_string<uchar>;

// UTF-8 for a UTF-16 text.
std::string to_string(ustring const& text);

// UTF-16 for a UTF-8 text.
ustring to_ustring(std::string const& utf8);

}  // namespace i18n
}  // namespace ku

#endif

/*
 * Writes 16-bit strings to byte streams by way of i18n::to_string.
 */
#include "ku/io/ustring_output.hpp"

#include <ku/i18n/ustring.hpp>

namespace std {

ostream& operator<<(ostream& os, basic_string<unsigned short> const& s) {
  return os << ku::i18n::to_string(s);
}

ostream& operator<<(ostream& os, unsigned short const* s) {
  if (!s) {
    // Throws ios_base::failure if the stream's exception mask has badbit.
    os.setstate(ios_base::badbit);
    return os;
  }
  return os << basic_string<unsigned short>(s);
}

}  // namespace std

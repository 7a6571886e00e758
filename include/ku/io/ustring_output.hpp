// Writing UTF-16 text to an ordinary narrow stream.
//
//   std::cout << message.GetUnicodeMessageTxt() << '\n';
//
// The text is converted with ku::i18n::to_string (UTF-8) and inserted as a
// std::string: the stream's width, fill and adjustment apply to the
// converted bytes. A null pointer sets badbit, as for a null char pointer.
// The overloads live in namespace std so that they are found for any
// std::ostream.
#ifndef KU_IO_USTRING_OUTPUT_HPP
#define KU_IO_USTRING_OUTPUT_HPP

#include "ku/config.hpp"

#include <ostream>
#include <string>

namespace std {

KU_API ostream& operator<<(ostream& os, basic_string<unsigned short> const& s);
KU_API ostream& operator<<(ostream& os, unsigned short const* s);

}  // namespace std

#endif

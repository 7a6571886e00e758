// std::locale support for UTF-16 streams.
//
// No standard locale carries facets for unsigned short characters, so a
// std::basic_ostream<unsigned short> cannot pad its output or write numbers.
// get_global_std_locale() returns the global std::locale with them added:
// std::ctype<unsigned short> (Unicode classification and case mapping of the
// basic multilingual plane through the C library's wide functions),
// std::numpunct<unsigned short> (the global locale's decimal point,
// thousands separator and grouping, "true"/"false"), std::num_put and
// std::num_get over unsigned short.
#ifndef KU_I18N_FACET_HPP
#define KU_I18N_FACET_HPP

#include <locale>

namespace ku {
namespace i18n {
namespace facet {

std::locale get_global_std_locale();

}  // namespace facet
}  // namespace i18n
}  // namespace ku

#endif

// UTF-16 test strings written as lists of code units.
#ifndef KU_TESTS_SUPPORT_USTRING_HPP
#define KU_TESTS_SUPPORT_USTRING_HPP

#include <initializer_list>
#include <string>

namespace ku_test {

// u({'a', 0xD83D, 0xDE00}). An empty list gives an empty string without
// copying from the list's (null) storage, which UBSan would report.
inline std::basic_string<unsigned short> u(std::initializer_list<unsigned short> units) {
  return units.size() ? std::basic_string<unsigned short>(units)
                      : std::basic_string<unsigned short>();
}

}  // namespace ku_test

#endif

// Facets for unsigned short characters.
//
// libstdc++ declares the members of std::ctype<C> and the initialisation of
// std::numpunct<C> for any C but defines them only for char and wchar_t; the
// definitions for unsigned short are given here, so that use_facet finds
// facets of exactly the standard types (std::num_put and std::basic_ios look
// them up by those types). Classification follows the C library's wide
// character functions in the C.UTF-8 locale (the C locale if that is not
// installed); a surrogate half belongs to no class and maps to itself.
#include "ku/i18n/facet.hpp"

#include <locale.h>
#include <wctype.h>

#include <clocale>
#include <cwctype>
#include <string>

namespace ku {
namespace i18n {
namespace {

using uchar = unsigned short;
using mask = std::ctype_base::mask;

locale_t wide_ctype_locale() {
  static locale_t const loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", locale_t(0));
  }();
  return loc;
}

bool is_surrogate(uchar c) { return c >= 0xD800 && c <= 0xDFFF; }

// Only the primitive classes: libstdc++ defines graph and alnum as unions of
// them (graph = alpha | digit | punct).
mask classify(uchar c) {
  if (is_surrogate(c)) return mask();
  locale_t const l = wide_ctype_locale();
  wint_t const w = c;
  mask m = mask();
  if (iswupper_l(w, l)) m |= std::ctype_base::upper;
  if (iswlower_l(w, l)) m |= std::ctype_base::lower;
  if (iswalpha_l(w, l)) m |= std::ctype_base::alpha;
  if (iswdigit_l(w, l)) m |= std::ctype_base::digit;
  if (iswxdigit_l(w, l)) m |= std::ctype_base::xdigit;
  if (iswspace_l(w, l)) m |= std::ctype_base::space;
  if (iswprint_l(w, l)) m |= std::ctype_base::print;
  if (iswcntrl_l(w, l)) m |= std::ctype_base::cntrl;
  if (iswpunct_l(w, l)) m |= std::ctype_base::punct;
  if (iswblank_l(w, l)) m |= std::ctype_base::blank;
  return m;
}

uchar map_case(uchar c, bool upper) {
  if (is_surrogate(c)) return c;
  wint_t const w = upper ? towupper_l(c, wide_ctype_locale()) : towlower_l(c, wide_ctype_locale());
  return w <= 0xFFFF ? static_cast<uchar>(w) : c;  // stays within one unit
}

uchar const true_name[] = {'t', 'r', 'u', 'e'};
uchar const false_name[] = {'f', 'a', 'l', 's', 'e'};

}  // namespace
}  // namespace i18n
}  // namespace ku

namespace std {

using ku::i18n::classify;
using ku::i18n::map_case;

template <>
ctype<unsigned short>::~ctype() {}

template <>
bool ctype<unsigned short>::do_is(mask m, char_type c) const {
  return (classify(c) & m) != 0;
}

template <>
const unsigned short* ctype<unsigned short>::do_is(const char_type* lo, const char_type* hi,
                                                   mask* vec) const {
  for (; lo < hi; ++lo, ++vec) *vec = classify(*lo);
  return hi;
}

template <>
const unsigned short* ctype<unsigned short>::do_scan_is(mask m, const char_type* lo,
                                                        const char_type* hi) const {
  while (lo < hi && (classify(*lo) & m) == 0) ++lo;
  return lo;
}

template <>
const unsigned short* ctype<unsigned short>::do_scan_not(mask m, const char_type* lo,
                                                         const char_type* hi) const {
  while (lo < hi && (classify(*lo) & m) != 0) ++lo;
  return lo;
}

template <>
unsigned short ctype<unsigned short>::do_toupper(char_type c) const {
  return map_case(c, true);
}

template <>
const unsigned short* ctype<unsigned short>::do_toupper(char_type* lo, const char_type* hi) const {
  for (; lo < hi; ++lo) *lo = map_case(*lo, true);
  return hi;
}

template <>
unsigned short ctype<unsigned short>::do_tolower(char_type c) const {
  return map_case(c, false);
}

template <>
const unsigned short* ctype<unsigned short>::do_tolower(char_type* lo, const char_type* hi) const {
  for (; lo < hi; ++lo) *lo = map_case(*lo, false);
  return hi;
}

template <>
unsigned short ctype<unsigned short>::do_widen(char c) const {
  return static_cast<unsigned char>(c);
}

template <>
const char* ctype<unsigned short>::do_widen(const char* lo, const char* hi, char_type* dest) const {
  for (; lo < hi; ++lo, ++dest) *dest = static_cast<unsigned char>(*lo);
  return hi;
}

template <>
char ctype<unsigned short>::do_narrow(char_type c, char dfault) const {
  return c < 0x80 ? static_cast<char>(c) : dfault;
}

template <>
const unsigned short* ctype<unsigned short>::do_narrow(const char_type* lo, const char_type* hi,
                                                       char dfault, char* to) const {
  for (; lo < hi; ++lo, ++to) *to = *lo < 0x80 ? static_cast<char>(*lo) : dfault;
  return hi;
}

// The C locale's punctuation; numpunct_of_locale overrides it with the
// global locale's. The names point at static arrays (the cache does not own
// them).
template <>
void numpunct<unsigned short>::_M_initialize_numpunct(__c_locale) {
  if (!_M_data) _M_data = new __numpunct_cache<unsigned short>;
  _M_data->_M_grouping = "";
  _M_data->_M_grouping_size = 0;
  _M_data->_M_use_grouping = false;
  _M_data->_M_decimal_point = '.';
  _M_data->_M_thousands_sep = ',';
  for (size_t i = 0; i < __num_base::_S_oend; ++i)
    _M_data->_M_atoms_out[i] = static_cast<unsigned char>(__num_base::_S_atoms_out[i]);
  for (size_t i = 0; i < __num_base::_S_iend; ++i)
    _M_data->_M_atoms_in[i] = static_cast<unsigned char>(__num_base::_S_atoms_in[i]);
  _M_data->_M_truename = ku::i18n::true_name;
  _M_data->_M_truename_size = sizeof ku::i18n::true_name / sizeof ku::i18n::true_name[0];
  _M_data->_M_falsename = ku::i18n::false_name;
  _M_data->_M_falsename_size = sizeof ku::i18n::false_name / sizeof ku::i18n::false_name[0];
}

template <>
numpunct<unsigned short>::~numpunct() {
  delete _M_data;
}

}  // namespace std

namespace ku {
namespace i18n {
namespace {

std::basic_string<uchar> widen(std::string const& s) {
  std::basic_string<uchar> out;
  for (char c : s) out.push_back(static_cast<unsigned char>(c));
  return out;
}

// Numeric punctuation of the global std::locale of the time, widened.
class numpunct_of_locale final : public std::numpunct<uchar> {
 public:
  explicit numpunct_of_locale(std::locale const& base) {
    auto const& narrow = std::use_facet<std::numpunct<char>>(base);
    decimal_point_ = static_cast<unsigned char>(narrow.decimal_point());
    thousands_sep_ = static_cast<unsigned char>(narrow.thousands_sep());
    grouping_ = narrow.grouping();
    true_name_ = widen(narrow.truename());
    false_name_ = widen(narrow.falsename());
  }

 protected:
  char_type do_decimal_point() const override { return decimal_point_; }
  char_type do_thousands_sep() const override { return thousands_sep_; }
  std::string do_grouping() const override { return grouping_; }
  string_type do_truename() const override { return true_name_; }
  string_type do_falsename() const override { return false_name_; }

 private:
  char_type decimal_point_;
  char_type thousands_sep_;
  std::string grouping_;
  string_type true_name_;
  string_type false_name_;
};

}  // namespace

namespace facet {

std::locale get_global_std_locale() {
  std::locale const base;
  std::locale const with_ctype(base, new std::ctype<uchar>);
  std::locale const with_punct(with_ctype, new numpunct_of_locale(base));
  std::locale const with_put(with_punct, new std::num_put<uchar>);
  return std::locale(with_put, new std::num_get<uchar>);
}

}  // namespace facet
}  // namespace i18n
}  // namespace ku

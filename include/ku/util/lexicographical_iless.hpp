// lexicographical_iless: orders strings without regard to letter case.
//
//   std::map<std::string, std::string, ku::util::lexicographical_iless> env;
//
// Characters are compared after upper-casing each with the ctype<char> facet
// of the global std::locale at the time of the call, as (signed) char
// values: bytes from 0x80 up order before ASCII. The first differing pair
// decides; a proper prefix orders first. Names that differ only in case are
// equivalent, so a map keyed by this order treats them as one key.
// Characters are upper-cased in blocks through the facet's range form of
// toupper: one virtual call per block instead of one per character.
//
// Because the order follows the global locale, a container ordered by it
// must not outlive a change of the global locale to one that upper-cases
// differently (a Turkish locale maps 'i' to a non-ASCII letter): its order
// would no longer be consistent.
#ifndef KU_UTIL_LEXICOGRAPHICAL_ILESS_HPP
#define KU_UTIL_LEXICOGRAPHICAL_ILESS_HPP

#include <boost/range/as_literal.hpp>
#include <boost/range/begin.hpp>
#include <boost/range/end.hpp>

#include <locale>

namespace ku {
namespace util {

struct lexicographical_iless {
  // S1 and S2: std::string, char pointers and arrays, any range of char.
  template <class S1, class S2>
  bool operator()(S1 const& a, S2 const& b) const {
    std::locale const global;
    auto const& ctype = std::use_facet<std::ctype<char>>(global);
    auto const ra = boost::as_literal(a);
    auto const rb = boost::as_literal(b);
    auto ia = boost::begin(ra);
    auto ib = boost::begin(rb);
    auto const ea = boost::end(ra);
    auto const eb = boost::end(rb);
    constexpr int block = 64;
    char ua[block], ub[block];
    while (ia != ea && ib != eb) {
      int n = 0;
      for (; n < block && ia != ea && ib != eb; ++n, ++ia, ++ib) {
        ua[n] = *ia;
        ub[n] = *ib;
      }
      ctype.toupper(ua, ua + n);
      ctype.toupper(ub, ub + n);
      for (int i = 0; i < n; ++i)
        if (ua[i] != ub[i]) return ua[i] < ub[i];
    }
    return ia == ea && ib != eb;
  }
};

}  // namespace util
}  // namespace ku

#endif

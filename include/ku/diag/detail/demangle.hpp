// Readable type names for diagnostics.
//
//   ku::diag::detail::demangle_typeid_name(typeid(x).name(), false)
//       == "std::map<int, std::string>"   (as the C++ runtime spells it)
#ifndef KU_DIAG_DETAIL_DEMANGLE_HPP
#define KU_DIAG_DETAIL_DEMANGLE_HPP

#include "ku/config.hpp"

#include <string>

namespace ku {
namespace diag {
namespace detail {

// The demangled form of a mangled (type) name. A null or empty name gives ""
// or, with throw_on_error, std::invalid_argument("<null>"). A name that is
// not mangled comes back unchanged or, with throw_on_error, throws
// std::invalid_argument carrying it; lack of memory likewise gives the name
// back or throws ku::except::bad_alloc().
KU_API std::string demangle_typeid_name(char const* name, bool throw_on_error);

}  // namespace detail
}  // namespace diag
}  // namespace ku

#endif

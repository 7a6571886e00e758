// MakeException: a standard exception value as an internal error.
//
//   throw ku::except::MakeException(std::invalid_argument("no such key"));
//
// The result is a detail::AnonymousInternalException<T> whose T part is a
// copy of the argument and whose boost::exception part is empty. Only types
// derived from std::exception are accepted; anything else does not compile.
#ifndef KU_EXCEPT_MAKE_EXCEPTION_HPP
#define KU_EXCEPT_MAKE_EXCEPTION_HPP

#include "ku/except/detail/anonymous_internal_exception.hpp"

#include <boost/type_traits/is_base_of.hpp>
#include <boost/utility/enable_if.hpp>

#include <stdexcept>

namespace ku {
namespace except {

template <class T>
typename boost::enable_if<boost::is_base_of<std::exception, T>,
                          detail::AnonymousInternalException<T>>::type
MakeException(T const& e) {
  return detail::AnonymousInternalException<T>(e);
}

}  // namespace except
}  // namespace ku

// The library's own instance lives in libqzku, so that a program and the
// library share one vtable and one typeinfo for it.
extern template class ku::except::Exception<ku::except::IInternalException, std::invalid_argument>;
extern template class ku::except::detail::AnonymousInternalException<std::invalid_argument>;

#endif

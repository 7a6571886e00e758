// The internal error made of any standard exception type (see MakeException).
#ifndef KU_EXCEPT_DETAIL_ANONYMOUS_INTERNAL_EXCEPTION_HPP
#define KU_EXCEPT_DETAIL_ANONYMOUS_INTERNAL_EXCEPTION_HPP

#include "ku/except/exception.hpp"

namespace ku {
namespace except {
namespace detail {

// Caught by handlers for T, IInternalException, IException, boost::exception
// and std::exception; what() is T's text.
template <class T>
class KU_API AnonymousInternalException : public Exception<IInternalException, T> {
 public:
  explicit AnonymousInternalException(T const& e) : Exception<IInternalException, T>(e) {}

  boost::exception_detail::clone_base const* clone() const override {
    return new AnonymousInternalException(*this);
  }
  void rethrow() const override { throw *this; }
};

}  // namespace detail
}  // namespace except
}  // namespace ku

#endif

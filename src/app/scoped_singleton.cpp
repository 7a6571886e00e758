/*
 * Lets Boost's exception_ptr machinery carry this exception: clone makes a heap copy, rethrow
 * throws one with its own type.
 */
#include "ku/app/scoped_singleton.hpp"

namespace ku {
namespace app {

not_initialized_exception::~not_initialized_exception() noexcept = default;

boost::exception_detail::clone_base const* not_initialized_exception::clone() const {
  return new not_initialized_exception(*this);
}

void not_initialized_exception::rethrow() const { throw *this; }

}  // namespace app
}  // namespace ku

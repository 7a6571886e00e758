// ku::except::bad_alloc(): the library's out-of-memory exception.
//
//   void* p = raw_allocate(n);
//   if (!p) throw ku::except::bad_alloc();
//
// The value is a std::bad_alloc (every handler for the standard error
// catches it, what() is the standard text), carries an internal error of the
// family as a member, and is wrapped by Boost so that
// boost::current_exception() copies it with its exact type. Building it
// allocates nothing: the only memory a throw needs is the exception object,
// which the C++ runtime takes from its emergency pool when the heap is
// exhausted. detail::legacy() turns it into a user-facing error.
//
// Inside namespace ku::except an unqualified bad_alloc names this function;
// the standard class is std::bad_alloc.
#ifndef KU_EXCEPT_BAD_ALLOC_HPP
#define KU_EXCEPT_BAD_ALLOC_HPP

#include "ku/config.hpp"
#include "ku/except/detail/bad_alloc_impl.hpp"

#include <boost/exception/exception.hpp>

namespace ku {
namespace except {

KU_API boost::exception_detail::clone_impl<detail::bad_alloc_impl> bad_alloc() noexcept;

}  // namespace except
}  // namespace ku

#endif

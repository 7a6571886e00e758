// Errors of the state contexts, each with a fixed message.
//
// erase_error is thrown as it is; the others reach callers through
// ku::except::MakeException, so they are caught as themselves, as
// std::runtime_error or as the library's internal exceptions.
#ifndef KU_STATE_ERRORS_HPP
#define KU_STATE_ERRORS_HPP

#include "ku/config.hpp"
#include "ku/except/make_exception.hpp"

#include <stdexcept>

namespace ku {
namespace state {

// process_context::erase of a key that some instance still depends on.
class KU_API erase_error : public std::runtime_error {
 public:
  erase_error();
};

// A key's creator returned nullptr.
class KU_API create_function_error : public std::runtime_error {
 public:
  create_function_error();
};

// this_thread_context::get() on a thread without a current thread context.
class KU_API no_current_thread_context : public std::runtime_error {
 public:
  no_current_thread_context();
};

// A this_thread_context on a thread that already has a current context.
class KU_API has_current_thread_context : public std::runtime_error {
 public:
  has_current_thread_context();
};

// A this_thread_context for a context that is current for another thread.
class KU_API another_threads_context : public std::runtime_error {
 public:
  another_threads_context();
};

}  // namespace state
}  // namespace ku

// The wrappers thrown by the library are instantiated there once, so that a
// program catches them through the library's typeinfo.
extern template class ku::except::detail::AnonymousInternalException<
    ku::state::create_function_error>;
extern template class ku::except::detail::AnonymousInternalException<
    ku::state::no_current_thread_context>;
extern template class ku::except::detail::AnonymousInternalException<
    ku::state::has_current_thread_context>;
extern template class ku::except::detail::AnonymousInternalException<
    ku::state::another_threads_context>;

#endif

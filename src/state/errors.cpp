#include "ku/state/errors.hpp"

namespace ku {
namespace state {

erase_error::erase_error() : std::runtime_error("dependencies still exist on key to be erased") {}

create_function_error::create_function_error()
    : std::runtime_error("create function returned NULL") {}

no_current_thread_context::no_current_thread_context()
    : std::runtime_error("there is no state manager thread_context for the calling thread") {}

has_current_thread_context::has_current_thread_context()
    : std::runtime_error("the calling thread already has a current thread_context") {}

another_threads_context::another_threads_context()
    : std::runtime_error("the thread_context is already current for a different thread") {}

}  // namespace state
}  // namespace ku

template class ku::except::detail::AnonymousInternalException<ku::state::create_function_error>;
template class ku::except::detail::AnonymousInternalException<ku::state::no_current_thread_context>;
template class ku::except::detail::AnonymousInternalException<
    ku::state::has_current_thread_context>;
template class ku::except::detail::AnonymousInternalException<ku::state::another_threads_context>;

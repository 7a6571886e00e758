// Broken invariants of the state contexts end the process here.
#ifndef KU_SRC_STATE_FATAL_HPP
#define KU_SRC_STATE_FATAL_HPP

#include <boost/current_function.hpp>

namespace ku {
namespace state {
namespace detail {

// TEMPORARY until the fatal-error report lands: writes the message and aborts.
void fatal(const char* message, const char* path, int line, const char* function);

}  // namespace detail
}  // namespace state
}  // namespace ku

// path is the component's source path: "state/contexts" or
// "state/this_thread_context". Returns only when fatal-error reports are off.
#define KU_STATE_FATAL(message, path) \
  ::ku::state::detail::fatal((message), (path), __LINE__, BOOST_CURRENT_FUNCTION)

#endif

// Broken invariants of the state contexts end the process here.
#ifndef KU_SRC_STATE_FATAL_HPP
#define KU_SRC_STATE_FATAL_HPP

#include "ku/diag/terminate.hpp"

#include <boost/current_function.hpp>

// path is the component's source path: "state/contexts" or
// "state/this_thread_context". Returns when fatal-error reports are off, and
// throws on a thread that holds a ku::test::terminate_handler.
#define KU_STATE_FATAL(message, path) \
  ::ku::diag::terminate((message), (path), __LINE__, BOOST_CURRENT_FUNCTION)

#endif

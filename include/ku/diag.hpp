// Everything of the diag area.
#ifndef KU_DIAG_HPP
#define KU_DIAG_HPP

#include "ku/diag/safe_mutex.hpp"
#include "ku/diag/stacktrace.hpp"
#include "ku/diag/terminate.hpp"
#include "ku/diag/thread_context.hpp"

#endif

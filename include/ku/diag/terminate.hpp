// The fatal-error report: how the library ends the process on a broken
// invariant.
//
//   ku::diag::terminate("index < size", "state/contexts", __LINE__, __PRETTY_FUNCTION__);
//
// terminate appends a report (heading, message, register dump, symbolic
// stack trace) to an in-memory fatal-error log reserved in advance, so the
// report survives for a debugger or crash handler, then hands the message to
// the C library's assertion routine, which aborts. It returns only when
// ku_diag_terminate() says reports are disabled, and throws instead on a
// thread that holds a ku::test::terminate_handler (see ku/test).
//
// The log is one terminated string of at most 65,535 characters; once it is
// full, later reports are skipped but terminate still aborts. Reports are
// serialised by one lock that allocates nothing; a fatal error raised on a
// thread that is writing a report or waiting to (from an allocation hook or
// a signal handler) skips its own report instead of waiting on itself.
#ifndef KU_DIAG_TERMINATE_HPP
#define KU_DIAG_TERMINATE_HPP

#include "ku/config.hpp"

#include <boost/format/format_fwd.hpp>

#include <iosfwd>
#include <string>

namespace ku {
namespace diag {

class thread_context;

// A null message, file or function counts as empty; the assertion routine is
// given "<unknown>" for an empty file or function.
KU_API void terminate(char const* message, char const* file, int line, char const* function);
KU_API void terminate(std::string const& message, char const* file, int line, char const* function);
KU_API void terminate(boost::format const& message, char const* file, int line,
                      char const* function);
// The stream's whole content from its first character; its read position is
// left where it was.
KU_API void terminate(std::stringstream const& message, char const* file, int line,
                      char const* function);
KU_API void terminate(std::ostringstream const& message, char const* file, int line,
                      char const* function);

// Appends an "Abnormal termination" report for context (labelled "from
// fault" when it is valid, else "captured" with the calling thread's
// registers) without aborting; returns the log text.
KU_API char const* terminate_log(char const* message, thread_context const& context);
// The log text, once any report being written is complete.
KU_API char const* terminate_log();
// Whether terminate has run past its early returns in this process.
KU_API bool terminate_called();

}  // namespace diag
}  // namespace ku

// True while fatal-error reports are enabled.
extern "C" KU_API bool ku_diag_terminate();

#endif

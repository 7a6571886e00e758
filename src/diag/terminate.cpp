// terminate, terminate_log and the report they append to the fatal-error log.
//
// Safety rules of the fatal path:
//   - The report is written under the report lock into the log reserved in
//     the state; the lock allocates nothing, and neither does capturing the
//     registers or the stack.
//   - The lock is released before the assertion routine aborts, so another
//     thread's report can still be appended.
//   - A thread that holds the lock or waits for it (a fatal error raised
//     from an allocation hook or a signal handler while it writes a report
//     or waits to) skips its own report and aborts instead of waiting on
//     itself.
//   - terminate always ends in the assertion routine once it gets past its
//     early returns: a state that cannot be built or a message that cannot be
//     written does not let the process carry on after a broken invariant.
#include "ku/diag/terminate.hpp"

#include "ku/diag/detail/terminate_state.hpp"
#include "ku/diag/stacktrace.hpp"
#include "ku/diag/thread_context.hpp"
#include "ku/test/terminate_handler.hpp"
#include <ku_platform/assert_rtn.h>

#include <boost/format.hpp>

#include <atomic>
#include <cstring>
#include <exception>
#include <ostream>
#include <sstream>

namespace ku {
namespace diag {
namespace {

using detail::terminate_state;

std::atomic<unsigned char> terminate_disabled{0};

// A message in whatever form the caller gave it, written on demand: once
// into the log and once for the assertion routine.
struct message_text {
  void (*write)(std::ostream& os, void const* message);
  void const* message;
};

void write_chars(std::ostream& os, void const* message) {
  if (message != nullptr) os << static_cast<char const*>(message);
}
void write_string(std::ostream& os, void const* message) {
  os << *static_cast<std::string const*>(message);
}
void write_format(std::ostream& os, void const* message) {
  os << *static_cast<boost::format const*>(message);
}
// Reads the buffer itself, which copies nothing, and puts its read position
// back; a stream that cannot be read from gives its text through str().
void write_stringstream(std::ostream& os, void const* message) {
  auto const& stream = *static_cast<std::stringstream const*>(message);
  std::stringbuf* const buf = stream.rdbuf();
  std::streampos const noted = buf->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  if (noted == std::streampos(-1) || buf->pubseekpos(0, std::ios_base::in) != 0) {
    os << stream.str();
    return;
  }
  for (int c = buf->sbumpc(); c != std::stringbuf::traits_type::eof(); c = buf->sbumpc())
    os.put(static_cast<char>(c));
  buf->pubseekpos(noted, std::ios_base::in);
}
void write_ostringstream(std::ostream& os, void const* message) {
  os << static_cast<std::ostringstream const*>(message)->str();
}

bool present(char const* text) { return text != nullptr && text[0] != '\0'; }

// Appends one report; the caller holds the report lock.
void write_report(terminate_state& state, message_text const& text, char const* file, int line,
                  char const* function, char const* heading, thread_context context) {
  std::ostream& log = state.log_stream;
  if (log.tellp() < 0) return;  // full: the log stays as it is
  log << '\n';
  try {
    char const* label = "from fault";
    if (!context) {
      context.fill_captured();
      label = "captured";
    }
    log << heading;
    if (present(function)) log << " in " << function;
    if (present(file)) log << " at " << file << " line " << line;
    basic_stacktrace<128> trace(nullptr, 0);
    trace.capture(context, 0);
    log << ":\n";
    text.write(log, text.message);
    log << "\n\n";
    log << "Register State (" << label << "):\n";
    context.format(log);
    log << "\nStack Trace (" << label << "):\n";
    trace.format(log, nullptr);
  } catch (std::exception const& e) {
    log << e.what() << " exception during abnormal termination\n";
  } catch (...) {
    log << "Unknown exception during abnormal termination\n";
  }
  log << '\n';
  log.flush();
}

[[noreturn]] void hand_to_assertion_routine(message_text const& text, char const* file, int line,
                                            char const* function) {
  char buffer[terminate_state::log_size] = {};
  boost::interprocess::basic_obufferstream<char> out(buffer, sizeof buffer - 1, std::ios_base::out);
  try {
    text.write(out, text.message);
  } catch (...) {
    // The report already holds what went wrong; the abort must still come.
    std::memset(buffer, 0, sizeof buffer);
    out.clear();
    out.seekp(0);
    try {
      throw;
    } catch (std::exception const& e) {
      out << e.what() << " exception during abnormal termination";
    } catch (...) {
      out << "Unknown exception during abnormal termination";
    }
  }
  __assert_rtn(present(function) ? function : "<unknown>", present(file) ? file : "<unknown>", line,
               buffer);
}

void terminate_with(message_text const& text, char const* file, int line, char const* function) {
  if (!ku_diag_terminate()) return;
  terminate_state* state = nullptr;
  try {
    state = &terminate_state::instance();
  } catch (...) {
    // No lock, so no report: abort all the same.
  }
  if (state != nullptr) {
    bool const* const marked = state->test_handler.get();
    if (marked != nullptr && *marked && std::uncaught_exceptions() == 0)
      throw terminate_state::terminate_exception();
    if (state->try_enter()) {
      write_report(*state, text, file, line, function, "Assertion", thread_context());
      state->called.store(true, std::memory_order_relaxed);
      state->leave();
    } else {
      state->called.store(true, std::memory_order_relaxed);  // may not wait for the lock
    }
  }
  hand_to_assertion_routine(text, file, line, function);
}

}  // namespace

void terminate(char const* message, char const* file, int line, char const* function) {
  terminate_with({&write_chars, message}, file, line, function);
}
void terminate(std::string const& message, char const* file, int line, char const* function) {
  terminate_with({&write_string, &message}, file, line, function);
}
void terminate(boost::format const& message, char const* file, int line, char const* function) {
  terminate_with({&write_format, &message}, file, line, function);
}
void terminate(std::stringstream const& message, char const* file, int line, char const* function) {
  terminate_with({&write_stringstream, &message}, file, line, function);
}
void terminate(std::ostringstream const& message, char const* file, int line,
               char const* function) {
  terminate_with({&write_ostringstream, &message}, file, line, function);
}

char const* terminate_log(char const* message, thread_context const& context) {
  terminate_state& state = terminate_state::instance();
  if (state.try_enter()) {
    write_report(state, {&write_chars, message}, nullptr, 0, nullptr, "Abnormal termination",
                 context);
    state.leave();
  }
  return state.log_buffer;
}

char const* terminate_log() {
  terminate_state& state = terminate_state::instance();
  if (state.try_enter()) state.leave();
  return state.log_buffer;
}

bool terminate_called() {
  terminate_state& state = terminate_state::instance();
  bool const entered = state.try_enter();
  bool const called = state.called.load(std::memory_order_relaxed);
  if (entered) state.leave();
  return called;
}

}  // namespace diag

namespace test {

void set_terminate_disabled(bool disabled) noexcept {
  diag::terminate_disabled.store(disabled ? 1 : 0, std::memory_order_relaxed);
}

}  // namespace test
}  // namespace ku

extern "C" bool ku_diag_terminate() {
  return ku::diag::terminate_disabled.load(std::memory_order_relaxed) == 0;
}

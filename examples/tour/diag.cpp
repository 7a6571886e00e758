// Stack traces in their three formats, and a fatal-error report written to
// the in-memory log without aborting.
#include "chapter.hpp"
#include <ku/diag.hpp>

#include <csignal>
#include <iostream>
#include <sstream>
#include <string>

// Exported (the tour links with -rdynamic), so the dynamic linker names it;
// functions in an unnamed namespace have no name to give.
ku::diag::basic_stacktrace<48> tour_capture_here();
__attribute__((noinline)) ku::diag::basic_stacktrace<48> tour_capture_here() {
  ku::diag::basic_stacktrace<48> here;
  asm volatile("");
  return here;
}

namespace {

ku::diag::thread_context fault_registers;

// A signal handler keeps the registers the kernel hands it.
extern "C" void keep_registers(int, siginfo_t*, void* ucontext) {
  fault_registers.fill(static_cast<ku::diag::thread_context::native_ucontext const*>(ucontext));
}

void print_first_lines(std::string const& text, int lines) {
  std::istringstream in(text);
  std::string line;
  for (int i = 0; i < lines && std::getline(in, line); ++i) std::cout << line << '\n';
}

}  // namespace

KU_TOUR_CHAPTER(20, "A captured stack trace, symbolic (the default format)") {
  ku::diag::basic_stacktrace<48> const trace = tour_capture_here();
  std::ostringstream os;
  trace.format(os, nullptr);
  std::cout << trace.size() << " frames, the innermost four:\n";
  print_first_lines(os.str(), 4);
}

KU_TOUR_CHAPTER(21, "The same trace, numeric and raw") {
  ku::diag::basic_stacktrace<48> const trace = tour_capture_here();
  std::ostringstream numeric, raw;
  numeric << ku::diag::numeric;
  trace.format(numeric, trace[1]);  // from frame 1 on, numbered from 0
  raw << ku::diag::raw;
  trace.format(raw, trace[1]);
  print_first_lines(numeric.str(), 3);
  print_first_lines(raw.str(), 3);
}

KU_TOUR_CHAPTER(22, "A report written by terminate_log") {
  struct sigaction action = {};
  action.sa_sigaction = &keep_registers;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGUSR1, &action, nullptr);
  raise(SIGUSR1);
  char const* log =
      ku::diag::terminate_log("tour: the registers of a SIGUSR1, no abort", fault_registers);
  std::cout << "the fatal-error log now holds " << std::string(log).size() << " characters:\n";
  print_first_lines(log, 24);
  std::cout << "...\nterminate_called() = " << std::boolalpha << ku::diag::terminate_called()
            << '\n';
}

// The fatal-error report. Aborting cases run in child processes whose SIGABRT
// handler writes the log (read through terminate_log()) to standard error,
// so the parent reads both the report and the assertion routine's line.
#include "ku/diag/terminate.hpp"

#include "ku/diag/thread_context.hpp"
#include "ku/test/terminate_handler.hpp"
#include "support/child_stderr.hpp"
#include "support/futex_sleep.hpp"
#include <ku_platform/mach_semaphore.h>

#include <boost/format.hpp>
#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs fatal calls in child processes and judges them by exit status and by what reached standard
// error. run_reporting installs the abort handler around a body, log_of and assertion_line cut the
// two outputs apart, and check_report_tail walks a report by fixed line offsets. The locking tests
// work inside one process instead: a hook in number output stops a report half-way, and atomics
// order the writer, the reader and the abort handler, which prints a verdict. Those atomics must
// be set before the fatal call, because nothing after it runs. Tests that log in the parent
// compare against an earlier copy, since the log accumulates for the whole process.
constexpr char log_begin[] = "<<log>>";
// The markers separate the log from the assertion line in the same stream. An empty log still
// leaves both of them, so it differs from a handler that did not run.
constexpr char log_end[] = "<</log>>";

// Called from signal handlers, so it uses write() and not stdio. The loop is needed because
// write() may take fewer bytes than asked. On an error or a zero count the rest is dropped, and a
// lost end marker then shows up as "<no log>".
void write_text(char const* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Set by the reader thread after it has stored reader_seen, so whoever reads true here may read
// that string.
std::atomic<bool> reader_done{false};

// Returning from here does not save the process: abort() then restores the default action and
// raises SIGABRT again, so the parent still sees an abort.
extern "C" void write_log_on_abort(int) {
  write_text(log_begin);
  write_text(ku::diag::terminate_log());
  write_text(log_end);
}

// Runs body in a child whose abort writes the log.
ku_test::child_outcome run_reporting(std::function<void()> const& body) {
  // The handler is installed inside the child, before the body runs, so the parent's own SIGABRT
  // action stays as it was.
  return ku_test::run_in_child([&] {
    signal(SIGABRT, &write_log_on_abort);
    body();
  });
}

std::string log_of(ku_test::child_outcome const& o) {
  std::size_t const begin = o.stderr_text.find(log_begin);
  std::size_t const end = o.stderr_text.find(log_end);
  // A missing marker gives a text that fails the callers' line count checks, where substr with
  // npos would throw.
  if (begin == std::string::npos || end == std::string::npos) return "<no log>";
  // The length leaves out the 7 characters of the begin marker: with begin at 80 and end at 100
  // the log is the 13 characters from 87 on.
  return o.stderr_text.substr(begin + std::strlen(log_begin), end - begin - std::strlen(log_begin));
}

std::string assertion_line(ku_test::child_outcome const& o) {
  std::size_t const at = o.stderr_text.find("Assertion failed: ");
  if (at == std::string::npos) return "<no assertion line>";
  // The + 1 keeps the newline, which is why expected lines end in one: with at 50 and the newline
  // at 89 the length is 40.
  return o.stderr_text.substr(at, o.stderr_text.find('\n', at) + 1 - at);
}

std::vector<std::string> lines_of(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the newlines and gives no extra element after the last one, so "a\n\n" becomes
  // "a" and "". The empty line that closes a report is therefore the last element.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Checks one report from its register label on: the 13-line dump, the stack
// trace in symbolic lines, the closing empty line. Returns the trace lines.
std::vector<std::string> check_report_tail(std::vector<std::string> const& lines, std::size_t at,
                                           std::string const& label) {
  std::vector<std::string> trace;
  // at() throws on a report that is too short, which fails the test instead of reading past the
  // vector.
  EXPECT_EQ("Register State (" + label + "):", lines.at(at));
  std::size_t const dump = at + 1;
  // These rows separate the groups of the dump: four rows of pairs, four more, the RIP row, then
  // the segment registers in row 12.
  for (std::size_t row : {4, 9, 11}) EXPECT_EQ("", lines.at(dump + row)) << row;
  EXPECT_EQ("  RAX = ", lines.at(dump).substr(0, 8));
  EXPECT_EQ("   CS = ", lines.at(dump + 12).substr(0, 8));
  EXPECT_EQ("", lines.at(dump + 13));
  EXPECT_EQ("Stack Trace (" + label + "):", lines.at(dump + 14));
  std::size_t i = dump + 15;
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    EXPECT_EQ("[", lines[i].substr(0, 1)) << lines[i];
    trace.push_back(lines[i]);
  }
  EXPECT_FALSE(trace.empty());
  EXPECT_LE(trace.size(), 128u);
  // The loop stops on the index of the empty line, so the sizes agree only if that line exists and
  // nothing follows it.
  EXPECT_EQ(lines.size(), i + 1) << "one empty line ends the report";
  return trace;
}

TEST(TerminateReport, HeadingMessageRegistersAndSymbolicTrace) {
  auto const o = run_reporting(
      [] { ku::diag::terminate("index < size", "state/contexts", 42, "void f(int)"); });
  EXPECT_TRUE(o.aborted()) << o.status << o.stderr_text;
  EXPECT_EQ(
      "Assertion failed: (index < size), function void f(int), file state/contexts, line 42.\n",
      assertion_line(o));
  std::string const log = log_of(o);
  auto const lines = lines_of(log);
  ASSERT_GT(lines.size(), 20u) << log;
  EXPECT_EQ("", lines[0]);
  EXPECT_EQ("Assertion in void f(int) at state/contexts line 42:", lines[1]);
  EXPECT_EQ("index < size", lines[2]);
  EXPECT_EQ("", lines[3]);
  auto const trace = check_report_tail(lines, 4, "captured");
  // The trace names the library's own exported frames.
  bool names_terminate = false;
  // Symbol and library path must stand in the same line, since two different frames could each
  // supply one of them.
  for (auto const& line : trace)
    names_terminate |= line.find(" _ZN2ku4diag9terminateEPKcS2_iS2_+") != std::string::npos &&
                       line.find("/libqzku.so") != std::string::npos;
  EXPECT_TRUE(names_terminate) << log;
  EXPECT_EQ(log.size(), std::strlen(log.c_str()));
}

TEST(TerminateReport, MissingPlacesAndMessageForms) {
  // Each row gives a fatal call, the heading and message expected in the log, and the line
  // expected from the assertion routine.
  struct row {
    std::function<void()> raise;
    char const* heading;
    char const* message;
    char const* assertion;
  };
  std::vector<row> const rows = {
      {[] { ku::diag::terminate(static_cast<char const*>(nullptr), nullptr, 7, nullptr); },
       "Assertion:", "", "Assertion failed: (), function <unknown>, file <unknown>, line 7.\n"},
      {[] { ku::diag::terminate(std::string("broken"), "", -3, ""); }, "Assertion:", "broken",
       "Assertion failed: (broken), function <unknown>, file <unknown>, line -3.\n"},
      {[] { ku::diag::terminate(boost::format("%1% of %2%") % 3 % 4, "mem/alignment", 9, ""); },
       "Assertion at mem/alignment line 9:", "3 of 4",
       "Assertion failed: (3 of 4), function <unknown>, file mem/alignment, line 9.\n"},
      {[] {
         std::stringstream s;
         s << "whole text";
         std::string word;
         s >> word;  // the read position is no longer at the start
         ku::diag::terminate(s, nullptr, 1, "g");
       },
       "Assertion in g:", "whole text",
       "Assertion failed: (whole text), function g, file <unknown>, line 1.\n"},
      {[] {
         std::ostringstream s;
         s << "out " << 5;
         ku::diag::terminate(s, nullptr, 1, "g");
       },
       "Assertion in g:", "out 5",
       "Assertion failed: (out 5), function g, file <unknown>, line 1.\n"},
  };
  for (row const& r : rows) {
    // r refers to the element inside the vector, so the pointer difference is the row's index.
    SCOPED_TRACE(testing::Message() << "row " << (&r - rows.data()));
    auto const o = run_reporting(r.raise);
    EXPECT_TRUE(o.aborted()) << r.heading;
    EXPECT_EQ(r.assertion, assertion_line(o));
    auto const lines = lines_of(log_of(o));
    ASSERT_GT(lines.size(), 20u) << log_of(o);
    EXPECT_EQ(r.heading, lines[1]);
    EXPECT_EQ(r.message, lines[2]);
    check_report_tail(lines, 4, "captured");
  }
}

// The format has two places but one argument, so turning it into text throws. The exception must
// not escape: a note about it takes the message's place in both the log and the assertion line.
TEST(TerminateReport, UnwritableMessageIsRecordedAndStillAborts) {
  auto const o =
      run_reporting([] { ku::diag::terminate(boost::format("%1% and %2%") % 1, "f.cpp", 2, "h"); });
  EXPECT_TRUE(o.aborted()) << o.status;
  std::string const log = log_of(o);
  // Position 0 is the newline of the report's leading empty line, so the heading was complete
  // before the message failed.
  EXPECT_EQ(0u, log.find("\nAssertion in h at f.cpp line 2:\n")) << log;
  EXPECT_NE(std::string::npos, log.find(" exception during abnormal termination\n\n")) << log;
  EXPECT_NE(std::string::npos,
            assertion_line(o).find(" exception during abnormal termination), function h"))
      << o.stderr_text;
}

// Runs hook the next time the report writes a number (the line of its
// heading), that is with the report lock held. The log stream takes the
// global locale when the fatal-error state is built, so these tests install
// the facet first in a fresh process (threadsafe death tests re-run the
// executable for each).
std::atomic<void (*)()> number_hook{nullptr};
// The derived class inherits the id of std::num_put<char> and so replaces that facet in a locale.
// Streams using the locale then send their int and long output through do_put.
struct hooking_num_put : std::num_put<char> {
  iter_type do_put(iter_type out, std::ios_base& str, char fill, long v) const override {
    // The exchange disarms the hook before running it, so a number written from inside the hook
    // cannot start it again.
    if (auto hook = number_hook.exchange(nullptr)) hook();
    return std::num_put<char>::do_put(out, str, fill, v);
  }
};

void install_number_hook(void (*hook)()) {
  // With the default reference count of 0 the locale owns the facet and deletes it along with its
  // last copy, so no delete belongs here.
  std::locale::global(std::locale(std::locale(), new hooking_num_put));
  // Armed last, so that installing the locale cannot use up the hook.
  number_hook = hook;
}

// Selects what the abort handler checks: 1 is a fatal error inside a report, 2 a reader waiting
// for a report, 3 the same with a signal handler logging on the waiting thread.
std::atomic<int> abort_verdict_kind{0};
// A plain string without a lock: the reader writes it before setting reader_done, and the abort
// handler looks at it after seeing that flag.
std::string reader_seen;

// Set on the interrupted reader thread and polled by the main thread.
std::atomic<bool> handler_returned{false};

extern "C" void write_verdict_on_abort(int) {
  // In kinds 2 and 3 the reader may still be copying the log when the writer aborts, so it gets
  // time to finish. The bound turns a reader that never comes back into a wrong verdict, not a
  // hang.
  for (int i = 0; !reader_done.load() && abort_verdict_kind.load() >= 2 && i < 5000000; ++i)
    sched_yield();
  // Only async-signal-safe calls here: no std::string.
  char const* const log = ku::diag::terminate_log();
  // The text stops just before the number because the hook fires while the number is being
  // written. The second error must leave this beginning in place and add nothing of its own.
  char const outer[] = "\nAssertion in outer_fn at outer.cpp line ";
  bool ok = false;
  if (abort_verdict_kind.load() == 1)
    ok = std::strncmp(log, outer, sizeof outer - 1) == 0 && std::strstr(log, "inner") == nullptr;
  else
    ok = reader_done.load() && std::strcmp(reader_seen.c_str(), log) == 0 &&
         std::strstr(log, "\nreleased\n") != nullptr;
  // Kind 3 also needs the handler's log call to have returned without leaving its text in the log.
  if (abort_verdict_kind.load() == 3)
    ok = ok && handler_returned.load() && std::strstr(log, "from handler") == nullptr;
  write_text(ok ? "verdict: ok\n" : "verdict: wrong\n");
  write_text(log);
}

// The hook calls terminate again on the thread that already holds the report lock. The inner call
// must print its assertion line and abort without waiting for that lock, and the ^ in the pattern
// requires this line to come first.
TEST(TerminateReport, FatalErrorWhileReportingAbortsWithoutDeadlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);  // a deadlock ends in SIGALRM, not in a hung test
        abort_verdict_kind = 1;
        signal(SIGABRT, &write_verdict_on_abort);
        install_number_hook([] { ku::diag::terminate("inner", "inner.cpp", 2, "inner_fn"); });
        ku::diag::terminate("outer", "outer.cpp", 1, "outer_fn");
      },
      ::testing::KilledBySignal(SIGABRT),
      "^Assertion failed: \\(inner\\), function inner_fn, file inner.cpp, line 2\\.\n"
      "verdict: ok\n");
}

// The writer sets this from inside its report, then spins until the main thread sets
// release_report.
std::atomic<bool> report_open{false};
std::atomic<bool> release_report{false};

// Holds a report open in a writer thread, starts a reader of the log and
// waits until the reader sleeps on the report lock; then runs interlude with
// the reader's thread id, checks that the reader still waits, and lets the
// report finish: the writer aborts the process.
void read_log_behind_an_open_report(void (*interlude)(pid_t reader)) {
  install_number_hook([] {
    report_open = true;
    while (!release_report.load()) sched_yield();
  });
  // The writer must hold the lock before the reader starts, hence the wait for report_open that
  // follows. Otherwise the reader could get through early and look as if it had not waited.
  std::thread writer([] { ku::diag::terminate("released", "w", 1, "w"); });
  while (!report_open.load()) sched_yield();
  std::atomic<pid_t> reader_tid{0};
  std::thread reader([&] {
    // Published before the blocking call, because the main thread needs the id to watch this
    // thread fall asleep.
    reader_tid = ku_test::this_thread_id();
    reader_seen = ku::diag::terminate_log();
    reader_done = true;
  });
  ku_test::wait_until_asleep_in_futex(reader_tid);
  interlude(reader_tid.load());
  // Status 3 does not match the expected SIGABRT, so a reader that failed to wait fails the test.
  if (reader_done.load()) _exit(3);  // returned while the report was open
  release_report = true;
  // The abort ends the process during this join, so the destructor of the reader, which is still
  // joinable, is not reached.
  writer.join();
}

// Nothing happens in the interlude. The verdict requires that the reader's copy equals the final
// log and contains "released", so it must have seen the finished report.
TEST(TerminateReport, LogReaderWaitsForTheReportInProgress) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);
        abort_verdict_kind = 2;
        signal(SIGABRT, &write_verdict_on_abort);
        read_log_behind_an_open_report([](pid_t) {});
      },
      ::testing::KilledBySignal(SIGABRT), "\nverdict: ok\n");
}

// A fault report from a signal handler, on a thread that waits for the lock.
extern "C" void report_from_handler(int) {
  // Runs on a thread already asleep in the same lock. The call has to give up its report and
  // return, since the wait it interrupted cannot go on before the handler ends.
  ku::diag::terminate_log("from handler", ku::diag::thread_context());
  handler_returned = true;
}

TEST(TerminateReport, HandlerOnAThreadWaitingForTheLockDoesNotWaitBehindItself) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);  // waiting behind its own turn ends in SIGALRM
        abort_verdict_kind = 3;
        signal(SIGABRT, &write_verdict_on_abort);
        struct sigaction action = {};
        action.sa_handler = &report_from_handler;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, nullptr);
        read_log_behind_an_open_report([](pid_t reader) {
          // tgkill aims at the reader thread itself, while kill() could deliver the signal to
          // another thread of the process.
          syscall(SYS_tgkill, getpid(), reader, SIGUSR1);
          while (!handler_returned.load()) sched_yield();
        });
      },
      ::testing::KilledBySignal(SIGABRT), "\nverdict: ok\n");
}

TEST(TerminateHook, MarkedThreadGetsAnExceptionAndNoReport) {
  std::string const before = ku::diag::terminate_log();
  {
    ku::test::terminate_handler handler;
    // Starts false, so a terminate call that simply returned would fail the test too.
    bool handled = false;
    try {
      ku::diag::terminate("checked", "t.cpp", 1, "f");
    } catch (...) {
      // Works on the exception in flight, so it must be called inside a catch block. An exception
      // of another kind is thrown on, as the next case checks.
      handled = ku::test::terminate_handled();
    }
    EXPECT_TRUE(handled);
    try {
      throw std::runtime_error("other");
    } catch (...) {
      EXPECT_THROW(ku::test::terminate_handled(), std::runtime_error);
    }
  }
  EXPECT_FALSE(ku::diag::terminate_called());
  // An equal log shows that the exception took the place of the report and was not added to it.
  EXPECT_EQ(before, ku::diag::terminate_log());
  // Without the handler the same call aborts.
  auto const o = run_reporting([] { ku::diag::terminate("checked", "t.cpp", 1, "f"); });
  EXPECT_TRUE(o.aborted());
}

TEST(TerminateHook, OnlyTheMarkedThreadAndNotDuringUnwinding) {
  auto const other_thread = run_reporting([] {
    ku::test::terminate_handler handler;
    // The mark belongs to the thread that made the handler, so the new thread has none and its
    // call aborts.
    std::thread([] { ku::diag::terminate("elsewhere", "t.cpp", 1, "f"); }).join();
  });
  EXPECT_TRUE(other_thread.aborted());
  EXPECT_EQ(1u, log_of(other_thread).find("Assertion in f at t.cpp line 1:\nelsewhere\n"));

  struct raises_in_destructor {
    // Runs while "in flight" unwinds the stack. An exception leaving the destructor now would end
    // in std::terminate, so the hook must not throw here and the normal report has to appear.
    ~raises_in_destructor() { ku::diag::terminate("unwinding", "t.cpp", 2, "d"); }
  };
  auto const unwinding = run_reporting([] {
    ku::test::terminate_handler handler;
    try {
      raises_in_destructor r;
      throw std::runtime_error("in flight");
    } catch (...) {
    }
  });
  EXPECT_TRUE(unwinding.aborted());
  // std::terminate would abort as well, so the logged report is what tells the two endings apart.
  EXPECT_EQ(1u, log_of(unwinding).find("Assertion in d at t.cpp line 2:\nunwinding\n"));
}

TEST(TerminateHook, MisuseAborts) {
  auto const twice = ku_test::run_in_child([] {
    ku::test::terminate_handler first;
    ku::test::terminate_handler second;
  });
  EXPECT_TRUE(twice.aborted());
  auto const unmarked = ku_test::run_in_child([] {
    // Raw storage lets the destructor be called by hand twice, with no automatic call following at
    // the end of the scope.
    alignas(ku::test::terminate_handler) unsigned char storage[sizeof(ku::test::terminate_handler)];
    auto* handler = new (storage) ku::test::terminate_handler;
    handler->~terminate_handler();
    handler->~terminate_handler();  // its mark is gone
  });
  EXPECT_TRUE(unmarked.aborted());
  ku::test::terminate_handler again_after_release;  // a released mark can be taken again
}

TEST(TerminateLog, CapturedAndFaultReports) {
  std::string const before = ku::diag::terminate_log();
  char const* log = ku::diag::terminate_log("first", ku::diag::thread_context());
  // The log keeps its address when it grows, so log can be measured and read again after later
  // reports.
  EXPECT_EQ(log, ku::diag::terminate_log());
  std::string const added = std::string(log).substr(before.size());
  auto const lines = lines_of(added);
  ASSERT_GT(lines.size(), 20u) << added;
  EXPECT_EQ("Abnormal termination:", lines[1]);
  EXPECT_EQ("first", lines[2]);
  check_report_tail(lines, 4, "captured");
  // Logging alone does not count as a fatal error.
  EXPECT_FALSE(ku::diag::terminate_called());

  ucontext_t uc;
  ASSERT_EQ(0, getcontext(&uc));
  ku::diag::thread_context const fault(&uc);
  std::ostringstream dump;
  fault.format(dump);
  std::size_t const size_before = std::strlen(log);
  ku::diag::terminate_log(nullptr, fault);
  std::string const fault_report = std::string(log).substr(size_before);
  EXPECT_EQ(0u, fault_report.find("\nAbnormal termination:\n\n\nRegister State (from fault):\n" +
                                  dump.str() + "\nStack Trace (from fault):\n"))
      << fault_report;
  check_report_tail(lines_of(fault_report), 4, "from fault");
}

TEST(TerminateLog, StopsWhenFullAndStaysATerminatedString) {
  // Twenty messages of 10000 characters come to 200000, so the log fills up by the seventh at the
  // latest.
  std::string const big(10000, 'm');
  std::size_t length = std::strlen(ku::diag::terminate_log());
  for (int i = 0; i < 20; ++i) {
    ku::diag::terminate_log(big.c_str(), ku::diag::thread_context());
    std::size_t const now = std::strlen(ku::diag::terminate_log());
    EXPECT_GE(now, length);
    length = now;
  }
  // 65535 characters and the terminating zero make 65536 bytes.
  EXPECT_EQ(65535u, length);
  auto const o = run_reporting([] { ku::diag::terminate("after full", "f", 1, "g"); });
  EXPECT_TRUE(o.aborted());
  EXPECT_EQ("Assertion failed: (after full), function g, file f, line 1.\n", assertion_line(o));
  // The child starts with the parent's full log and cannot add to it, so both texts are equal,
  // while the assertion line above still gets out.
  EXPECT_EQ(std::string(ku::diag::terminate_log()), log_of(o));
}

TEST(TerminateSwitch, DisabledReportsReturnAtOnce) {
  EXPECT_TRUE(ku_diag_terminate());
  // The switch is turned in a child, so later tests keep their reports. The exit codes tell which
  // check failed, and 0 means the body ran to its end.
  auto const o = ku_test::run_in_child([] {
    ku::test::set_terminate_disabled(true);
    if (ku_diag_terminate()) _exit(2);
    ku::diag::terminate("ignored", "f", 1, "g");
    if (ku::diag::terminate_called()) _exit(3);
    if (std::strstr(ku::diag::terminate_log(), "ignored") != nullptr) _exit(4);
    ku::test::set_terminate_disabled(false);
    if (!ku_diag_terminate()) _exit(5);
  });
  EXPECT_TRUE(o.exited_with(0)) << o.status;
}

TEST(TerminateState, FailedBuildIsRetriedAndTerminateStillAborts) {
  // The state is built in this child's process only: the test body is its
  // own process under ctest, and the parent never builds it before the fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Semaphores are taken until creation fails, so building the state fails too and throws. Giving
  // one back must be enough for the next call to succeed, which shows that the failure was not
  // remembered.
  EXPECT_EXIT(
      {
        std::vector<semaphore_t> taken;
        semaphore_t s;
        while (semaphore_create(mach_task_self(), &s, SYNC_POLICY_FIFO, 1) == KERN_SUCCESS)
          taken.push_back(s);
        bool threw = false;
        try {
          ku::diag::terminate_called();
        } catch (boost::thread_resource_error const& e) {
          threw = e.code().value() == KERN_RESOURCE_SHORTAGE;
        }
        if (!threw) _exit(2);
        semaphore_destroy(mach_task_self(), taken.back());
        if (ku::diag::terminate_called()) _exit(3);  // built now
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Here the shortage lasts. No log can be built, yet the assertion line and the abort must still
  // come.
  EXPECT_EXIT(
      {
        semaphore_t s;
        while (semaphore_create(mach_task_self(), &s, SYNC_POLICY_FIFO, 1) == KERN_SUCCESS) {
        }
        ku::diag::terminate("no state", "f", 1, "g");
      },
      ::testing::KilledBySignal(SIGABRT), "Assertion failed: \\(no state\\), function g");
}

}  // namespace

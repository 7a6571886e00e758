// The process handle on real children: signals, waits, detaching and the
// exact texts of its refusals.
#include "ku/process/process.hpp"

#include "ku/process/process_error.hpp"
#include "proc_files.hpp"
#include "test_commands.hpp"

#include <boost/system/system_error.hpp>
#include <boost/tuple/tuple.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace kp = ku::process;
using ku_test::proc_state;

using ku_test::make;
using ku_test::shell;

using ku_test::eventually;

// Turns a missing refusal into a text mismatch through the fixed marker. An exception that is not
// a logic_error passes through and fails the test.
std::string logic_error_of(std::function<void()> const& f) {
  try {
    f();
  } catch (std::logic_error const& e) {
    return e.what();
  }
  return "no logic_error";
}

TEST(process, ExitCodeThenNoFurtherWaitAndNoSignal) {
  kp::process child(shell("exit 3"));
  EXPECT_EQ(child.exit_status(), 3);
  EXPECT_TRUE(child.exited());
  // The status is already collected, so this join must return without waiting again on a reaped
  // pid, and the stored code stays 3.
  child.join();
  EXPECT_EQ(child.exit_status(), 3);
  for (auto signal : {&kp::process::kill, &kp::process::terminate}) {
    EXPECT_THAT(
        [&] { (child.*signal)(); },
        testing::ThrowsMessage<kp::process_kill_error>(testing::StrEq(
            "An error occurred while trying to kill child process: process already exited")))
        << (signal == &kp::process::kill ? "kill" : "terminate");
  }
}

TEST(process, KillAndTerminateEndTheChildWithTheirSignals) {
  kp::process killed(make("/bin/sleep", {"30"}));
  killed.kill();
  // A death by signal is reported as the bare signal number, 9 here and 15 below, so exit_status
  // alone cannot tell it from an exit code of the same value.
  EXPECT_EQ(killed.exit_status(), 9);

  kp::process terminated(make("/bin/sleep", {"30"}));
  // This must be a poll: a call that blocked until the child ended would return true.
  EXPECT_FALSE(terminated.exited());
  terminated.terminate();
  terminated.join();
  EXPECT_TRUE(terminated.exited());
  EXPECT_EQ(terminated.exit_status(), 15);
}

TEST(process, EndedButNotWaitedForCanStillBeSignalled) {
  kp::process child(make("/bin/true"));
  // State 'Z' is a child that has ended but is not reaped. Its pid is still taken, so the signal
  // succeeds without effect and the exit status stays 0.
  ASSERT_TRUE(eventually([&] { return proc_state(child.id()) == 'Z'; }));
  EXPECT_NO_THROW(child.kill());
  EXPECT_EQ(child.exit_status(), 0);
}

TEST(process, DetachedHandleRefusesEverything) {
  kp::process child(make("/bin/sleep", {"30"}));
  // The pid is kept because the handle refuses to signal after the detach, and the test has to end
  // the child itself.
  int const pid = child.id();
  child.detach();
  // A second detach is accepted, unlike the calls below.
  child.detach();
  EXPECT_EQ(logic_error_of([&] { child.kill(); }),
            "attempt to kill to a process that has been detached");
  EXPECT_EQ(logic_error_of([&] { child.terminate(); }),
            "attempt to terminate to a process that has been detached");
  EXPECT_EQ(logic_error_of([&] { child.exited(); }),
            "attempt to retrieve exit information about a process that has been detached");
  EXPECT_EQ(logic_error_of([&] { child.exit_status(); }),
            "attempt to retrieve exit information about a process that has been detached");
  EXPECT_EQ(logic_error_of([&] { child.join(); }),
            "attempt to join to a process that has been detached");
  ::kill(pid, SIGKILL);
  // A zombie would still read 'Z'; 0 is expected only once the pid is gone.
  EXPECT_TRUE(eventually([&] { return proc_state(pid) == 0; }))
      << "the detached child stayed a zombie";
}

TEST(process, DestroyingTheHandleLeavesTheChildRunningThenReapsIt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int pid;
  {
    kp::context ctx;
    // The shell blocks reading this descriptor, so it has to survive the launch. The test keeps
    // the write end open, since end of file would end the child early.
    ctx.inherited_handles().insert(fds[0]);
    kp::process child(shell("read line <&" + std::to_string(fds[0])), ctx);
    pid = child.id();
  }
  char const state = proc_state(pid);
  // Running, sleeping, or still in execve (which may wait on the disk).
  EXPECT_TRUE(state == 'S' || state == 'R' || state == 'D')
      << "the child did not keep running: " << state;
  // The newline completes the shell's read and the script ends, at a time when no handle is left
  // to wait for it.
  ASSERT_EQ(::write(fds[1], "go\n", 3), 3);
  EXPECT_TRUE(eventually([&] { return proc_state(pid) == 0; })) << "the ended child was not reaped";
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(process, DetachAfterTheEndReapsAtOnce) {
  kp::process child(make("/bin/true"));
  int const pid = child.id();
  ASSERT_TRUE(eventually([&] { return proc_state(pid) == 'Z'; }));
  child.detach();
  // Checked once, without eventually: the child had already ended, so detach itself must have
  // reaped it before returning.
  EXPECT_EQ(proc_state(pid), 0);
}

TEST(process, DefaultContextGivesTheCallersEnvironment) {
  kp::process child(make("/bin/sleep", {"30"}));
  // The environ file shows the launched program's environment only after its execve, hence the
  // wait before reading.
  ASSERT_TRUE(ku_test::wait_until_asleep(child.id()));
  std::string const got = ku_test::proc_file(child.id(), "environ");
  child.kill();
  child.join();
  // Same entries; the launch orders them by name.
  std::vector<std::string> mine, theirs;
  for (char** e = environ; *e; ++e) mine.emplace_back(*e);
  // Each entry ends with a NUL, so "A=1\0B=2\0" splits into "A=1" and "B=2"; a tail without a NUL
  // would be dropped.
  for (std::size_t start = 0, end; (end = got.find('\0', start)) != std::string::npos;
       start = end + 1)
    theirs.push_back(got.substr(start, end - start));
  std::sort(mine.begin(), mine.end());
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(theirs, mine);
}

TEST(process, TupleConstructorLaunchesLikeThePair) {
  kp::context ctx;
  ctx.environment()["KU_CODE"] = "42";
  // The child's shell expands $KU_CODE, so 42 comes out only if both the command and the context
  // of the tuple were used.
  kp::process child(boost::tuples::make_tuple(shell("exit $KU_CODE"), ctx));
  EXPECT_EQ(child.exit_status(), 42);
}

// Another thread keeps signalling while this one waits in each way the
// handle knows: a signal must reach the child or be refused, never go to
// a pid already reaped (kill(2) would then fail with ESRCH, or hit another
// process that got the pid).
TEST(process, SignalsFromAnotherThreadNeverReachAReapedPid) {
  using wait_step = std::function<void(kp::process&)>;
  std::vector<std::pair<char const*, wait_step>> const waits = {
      {"join", [](kp::process& p) { p.join(); }},
      {"exit_status", [](kp::process& p) { p.exit_status(); }},
      {"exited",
       [](kp::process& p) {
         while (!p.exited()) std::this_thread::yield();
       }},
      {"detach", [](kp::process& p) { p.detach(); }},
  };
  for (auto const& w : waits) {
    int stray_signals = 0;
    for (int round = 0; round < 50; ++round) {
      kp::process child(make("/bin/true"));
      // Holds the wait back until the signaller runs, so that the two overlap.
      std::atomic<bool> started{false};
      std::thread signaller([&] {
        for (;;) {
          try {
            started = true;
            // A successful kill just loops. The thread ends only when a call throws, so after each
            // kind of wait the handle must start refusing, or signaller.join() would hang.
            child.kill();
          } catch (kp::process_kill_error const&) {
            return;  // the end was seen first
          } catch (std::logic_error const&) {
            return;  // detached
          } catch (boost::system::system_error const&) {
            // A system_error means that kill(2) itself failed, so the handle had let a signal
            // through to a pid that was gone.
            ++stray_signals;
            return;
          }
        }
      });
      while (!started) std::this_thread::yield();
      w.second(child);
      // The signaller uses child by reference, so it must end before the round destroys the
      // handle.
      signaller.join();
    }
    EXPECT_EQ(stray_signals, 0) << "after " << w.first;
  }
}

// One thread joins while another polls exited(): whichever reaps the child,
// both see the status, and neither gets ECHILD from a wait on a child the
// other has just reaped.
TEST(process, JoinRacingAnExitedPollBothSeeTheStatus) {
  int failures = 0;
  std::string first_failure;
  for (int round = 0; round < 300; ++round) {
    kp::process child(shell("exit 5"));
    std::atomic<bool> polled_failure{false};
    // A plain string is enough: the poller writes it, and this thread reads it only after
    // poller.join(), which orders the two accesses.
    std::string poll_text;
    std::thread poller([&] {
      try {
        while (!child.exited()) std::this_thread::yield();
      } catch (std::exception const& e) {
        poll_text = e.what();
        polled_failure = true;
      }
    });
    std::string join_text;
    try {
      child.join();
    } catch (std::exception const& e) {
      join_text = e.what();
    }
    poller.join();
    // Stays -1 if exit_status throws, which also counts as a failure because 5 is expected.
    int status = -1;
    try {
      status = child.exit_status();
    } catch (std::exception const& e) {
      join_text += e.what();
    }
    if (!join_text.empty() || polled_failure || status != 5) {
      // Only the first failing round is described, as join text, poll text and status. A wrong
      // status of 4 with no exception would read "||4".
      if (failures++ == 0)
        first_failure = join_text + "|" + poll_text + "|" + std::to_string(status);
    }
  }
  EXPECT_EQ(failures, 0) << "first: " << first_failure;
}

// It does nothing, yet it must be a real handler: a signal set to SIG_IGN is discarded and would
// never interrupt the wait.
void ignore_signal(int) {}

// A handler installed with SA_RESTART restarts a wait: join, interrupted
// again and again by it, still returns the child's end and throws nothing.
TEST(process, JoinOutlastsSignalsHandledWithRestart) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  action.sa_flags = SA_RESTART;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);
  kp::process child(shell("sleep 0.3; exit 4"));
  // The signal is aimed at the joining thread alone. One sent to the whole process could be taken
  // by the interrupter and leave the join undisturbed.
  pthread_t const joiner = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done) {
      ::pthread_kill(joiner, SIGUSR2);
      // With a child that lives about 0.3 seconds, this pause allows up to some 300 interruptions
      // of one join.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string failure;
  try {
    child.join();
  } catch (std::exception const& e) {
    // Kept for later, because leaving the test while interrupter is still joinable would call
    // std::terminate.
    failure = e.what();
  }
  // The interrupter has to finish before the previous disposition is restored, since the default
  // action of SIGUSR2 ends the process.
  done = true;
  interrupter.join();
  ::sigaction(SIGUSR2, &previous, nullptr);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(child.exit_status(), 4);
}

TEST(process, WaitFailureIsReported) {
  kp::process child(make("/bin/true"));
  int status;
  ASSERT_EQ(::waitpid(child.id(), &status, 0), child.id());  // reaped behind the handle's back
  try {
    child.join();
    ADD_FAILURE() << "no error";
  } catch (boost::system::system_error const& e) {
    EXPECT_EQ(e.code().value(), ECHILD);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the system's wording open.
    EXPECT_EQ(std::string(e.what()).rfind("waitpid: ", 0), 0u) << e.what();
  }
}

}  // namespace

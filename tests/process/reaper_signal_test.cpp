// A detached child's reaper must outlast signals: a handler installed
// without SA_RESTART makes its wait fail with EINTR when the signal lands on
// the reaper's thread, and the child must still be reaped. Changes a signal
// disposition, so it has its own executable.
#include "ku/process/process.hpp"
#include "proc_files.hpp"
#include "test_commands.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

namespace kp = ku::process;

// Set on the reaper's thread: an atomic, not a sig_atomic_t.
std::atomic<bool> signal_taken{false};
void take_signal(int) { signal_taken = true; }

using ku_test::eventually;

// Whether a thread of this process other than the calling one blocks
// waiting for a child: in wait4, or in poll on its pidfd.
bool another_thread_waits_for_a_child() {
  std::string const self = std::to_string(::gettid());
  for (auto const& task : boost::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::string const call = ku_test::slurp((task.path() / "syscall").string());
    if (call.rfind("61 ", 0) == 0 || call.rfind("7 ", 0) == 0) return true;
  }
  return false;
}

TEST(reaper, DetachedChildIsReapedAlsoWhenItsReaperIsInterrupted) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = take_signal;  // no SA_RESTART
  ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int pid;
  {
    kp::context ctx;
    ctx.inherited_handles().insert(fds[0]);
    kp::process child(ku_test::shell("read line <&" + std::to_string(fds[0])), ctx);
    pid = child.id();
    child.detach();
  }
  // Only the reaper's thread leaves SIGUSR1 open; signal it while it waits.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
  ASSERT_TRUE(eventually(another_thread_waits_for_a_child));
  ::kill(::getpid(), SIGUSR1);
  EXPECT_TRUE(eventually([] { return signal_taken.load(); }));
  ASSERT_EQ(::write(fds[1], "go\n", 3), 3);
  EXPECT_TRUE(eventually([pid] { return ku_test::proc_state(pid) == 0; }))
      << "the interrupted reaper left a zombie";
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

// A signal handler installed without SA_RESTART interrupts blocking pipe
// calls. The device reports that as any failure; the stream retries. The
// handler is process-wide, hence this file of its own.
#include "ku/process/iopipe.hpp"
#include "proc_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

std::atomic<int> handled{0};
extern "C" void count_signal(int) { handled.fetch_add(1); }

class InterruptingSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sa.sa_flags = 0;  // no SA_RESTART: blocking calls fail with EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old_), 0);
  }
  void TearDown() override { ::sigaction(SIGUSR1, &old_, nullptr); }

  // Interrupts the calling thread three times, each time once it sleeps in
  // a system call (its state in /proc is 'S'), then runs `then`.
  template <class F>
  std::thread interrupt_when_blocked(F then) {
    pid_t const tid = static_cast<pid_t>(::syscall(SYS_gettid));
    pthread_t const target = ::pthread_self();
    return std::thread([tid, target, then] {
      for (int i = 0; i < 3; ++i) {
        wait_until_sleeping(tid);
        ::pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      then();
    });
  }

  static void wait_until_sleeping(pid_t tid) {
    for (int tries = 0; tries < 5000 && ku_test::proc_state(tid) != 'S'; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  struct sigaction old_ {};
};

TEST_F(InterruptingSignal, DeviceReportsTheInterruptedRead) {
  ku::process::iopipe_device d(std::ios_base::in | std::ios_base::out);
  // The byte written afterwards only ends a read that no signal reached.
  auto t = interrupt_when_blocked([d] { d.write("!", 1); });
  char c;
  EXPECT_THAT([&] { d.read(&c, 1); },
              testing::ThrowsMessage<ku::process::iopipe_read_error>(
                  testing::StrEq("iopipe_device_impl::read: Interrupted system call")));
  t.join();
}

TEST_F(InterruptingSignal, StreamKeepsReadingThroughInterruptions) {
  ku::process::iopipe p(std::ios_base::in | std::ios_base::out);
  auto dev = p.device();
  auto t = interrupt_when_blocked([dev] { dev.write("late\n", 5); });
  std::string line;
  EXPECT_TRUE(std::getline(p, line));
  EXPECT_EQ(line, "late");
  EXPECT_TRUE(p.good());
  t.join();
  EXPECT_GE(handled.load(), 3);
}

}  // namespace

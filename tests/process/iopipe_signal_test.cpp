// A signal handler installed without SA_RESTART interrupts blocking pipe
// calls. The device reports that as any failure; the stream retries. The
// handler is process-wide, hence this file of its own.
#include "ku/process/iopipe.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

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

  // Interrupts `target` a few times while it should be blocked, then runs `then`.
  template <class F>
  std::thread interrupt_later(pthread_t target, F then) {
    return std::thread([target, then] {
      for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::pthread_kill(target, SIGUSR1);
      }
      then();
    });
  }

  struct sigaction old_ {};
};

TEST_F(InterruptingSignal, DeviceReportsTheInterruptedRead) {
  ku::process::iopipe_device d(std::ios_base::in | std::ios_base::out);
  auto t = interrupt_later(::pthread_self(), [] {});
  char c;
  try {
    d.read(&c, 1);
    ADD_FAILURE() << "read returned";
  } catch (ku::process::iopipe_read_error const& e) {
    EXPECT_STREQ(e.what(), "iopipe_device_impl::read: Interrupted system call");
  }
  t.join();
}

TEST_F(InterruptingSignal, StreamKeepsReadingThroughInterruptions) {
  ku::process::iopipe p(std::ios_base::in | std::ios_base::out);
  auto dev = p.device();
  auto t = interrupt_later(::pthread_self(), [dev] { dev.write("late\n", 5); });
  std::string line;
  EXPECT_TRUE(std::getline(p, line));
  EXPECT_EQ(line, "late");
  EXPECT_TRUE(p.good());
  t.join();
  EXPECT_GE(handled.load(), 3);
}

}  // namespace

// Mach semaphores: arrival order, no spurious return, cross-thread release,
// destruction and fork. Blocking is observed through /proc: a waiter counts
// as asleep when its thread sits in the futex system call.
#include "support/forked.hpp"
#include "support/futex_sleep.hpp"
#include <ku_platform/mach_semaphore.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

struct semaphore {
  explicit semaphore(int value) {
    EXPECT_EQ(KERN_SUCCESS, semaphore_create(mach_task_self(), &name, SYNC_POLICY_FIFO, value));
  }
  ~semaphore() { semaphore_destroy(mach_task_self(), name); }
  semaphore_t name = SEMAPHORE_NULL;
};

TEST(MachSemaphore, RefusesBadArguments) {
  semaphore_t s;
  EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_create(mach_task_self() + 1, &s, SYNC_POLICY_FIFO, 1));
  EXPECT_EQ(KERN_INVALID_ARGUMENT,
            semaphore_create(mach_task_self(), nullptr, SYNC_POLICY_FIFO, 1));
  EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_create(mach_task_self(), &s, 3, 1));
  EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_create(mach_task_self(), &s, SYNC_POLICY_FIFO, -1));
  for (semaphore_t bad : {SEMAPHORE_NULL, semaphore_t{0xffffffff}, semaphore_t{5000}}) {
    EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_wait(bad)) << bad;
    EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_signal(bad)) << bad;
    EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_destroy(mach_task_self(), bad)) << bad;
  }
}

TEST(MachSemaphore, DestroyedNameStaysDeadWhenItsSlotIsReused) {
  semaphore_t old_name;
  ASSERT_EQ(KERN_SUCCESS, semaphore_create(mach_task_self(), &old_name, SYNC_POLICY_FIFO, 1));
  ASSERT_EQ(KERN_SUCCESS, semaphore_destroy(mach_task_self(), old_name));
  EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_wait(old_name));
  EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_destroy(mach_task_self(), old_name));
  // Fill the table so that every slot, the old one included, is reused.
  std::vector<semaphore_t> all;
  semaphore_t s;
  while (semaphore_create(mach_task_self(), &s, SYNC_POLICY_FIFO, 1) == KERN_SUCCESS)
    all.push_back(s);
  EXPECT_GE(all.size(), KU_MACH_SEMAPHORE_MAX - 8u);
  EXPECT_EQ(KERN_RESOURCE_SHORTAGE, semaphore_create(mach_task_self(), &s, SYNC_POLICY_FIFO, 1));
  EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_signal(old_name));
  for (semaphore_t name : all) EXPECT_EQ(KERN_SUCCESS, semaphore_destroy(mach_task_self(), name));
}

TEST(MachSemaphore, InitialCountAndSignalsAreUnitsToTake) {
  semaphore sem(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(KERN_SUCCESS, semaphore_wait(sem.name));
  // Signals with nobody waiting are kept for later waiters.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(KERN_SUCCESS, semaphore_signal(sem.name));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(KERN_SUCCESS, semaphore_wait(sem.name));
}

TEST(MachSemaphore, ServesWaitersInArrivalOrder) {
  semaphore sem(0);
  constexpr int waiters = 6;
  std::atomic<pid_t> tids[waiters] = {};
  std::atomic<int> served_order[waiters];
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < waiters; ++i) {
    threads.emplace_back([&, i] {
      tids[i] = ku_test::this_thread_id();
      EXPECT_EQ(KERN_SUCCESS, semaphore_wait(sem.name));
      served_order[served.fetch_add(1)] = i;
    });
    ku_test::wait_until_asleep_in_futex(tids[i]);  // thread i has drawn its place before i+1 starts
  }
  for (int i = 0; i < waiters; ++i) {
    semaphore_signal(sem.name);
    while (served.load() != i + 1) std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < waiters; ++i) EXPECT_EQ(i, served_order[i].load());
}

std::atomic<int> interruptions{0};
extern "C" void count_interruption(int) { interruptions.fetch_add(1); }

TEST(MachSemaphore, SignalHandlerDoesNotEndTheWait) {
  struct sigaction action = {};
  action.sa_handler = &count_interruption;  // no SA_RESTART: the futex call fails with EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, nullptr));

  semaphore sem(0);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    tid = ku_test::this_thread_id();
    EXPECT_EQ(KERN_SUCCESS, semaphore_wait(sem.name));
    returned = true;
  });
  for (int i = 1; i <= 3; ++i) {
    ku_test::wait_until_asleep_in_futex(tid);
    syscall(SYS_tgkill, getpid(), tid.load(), SIGUSR1);
    while (interruptions.load() != i) std::this_thread::yield();
  }
  ku_test::wait_until_asleep_in_futex(tid);  // asleep again after the last interruption
  EXPECT_FALSE(returned.load());
  semaphore_signal(sem.name);  // released by a thread that never waited
  waiter.join();
  EXPECT_TRUE(returned.load());
}

TEST(MachSemaphore, ExcludesAsAMutexUnderContention) {
  semaphore sem(1);
  long counter = 0;  // guarded by sem only
  constexpr int threads_n = 8, rounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_n; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        semaphore_wait(sem.name);
        ++counter;
        semaphore_signal(sem.name);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(long{threads_n} * rounds, counter);
}

TEST(MachSemaphore, ConcurrentSignalsAreNeverLost) {
  // Signals from several threads overtake each other; every unit must still
  // reach a waiter, asleep or spinning.
  semaphore sem(0);
  constexpr int pairs = 4, units = 3000;
  alarm(60);  // a lost unit leaves a waiter blocked: fail by SIGALRM, not by hanging
  std::vector<std::thread> threads;
  std::atomic<int> taken{0};
  for (int p = 0; p < pairs; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < units; ++i) {
        EXPECT_EQ(KERN_SUCCESS, semaphore_wait(sem.name));
        taken.fetch_add(1);
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < units; ++i) {
        semaphore_signal(sem.name);
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : threads) t.join();
  alarm(0);
  EXPECT_EQ(pairs * units, taken.load());
}

TEST(MachSemaphore, DestroyReleasesWaitersWithTerminated) {
  semaphore_t name;
  ASSERT_EQ(KERN_SUCCESS, semaphore_create(mach_task_self(), &name, SYNC_POLICY_FIFO, 0));
  std::atomic<pid_t> tids[2] = {};
  std::atomic<kern_return_t> results[2] = {{-1}, {-1}};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      tids[i] = ku_test::this_thread_id();
      results[i] = semaphore_wait(name);
    });
  for (auto& tid : tids) ku_test::wait_until_asleep_in_futex(tid);
  EXPECT_EQ(KERN_SUCCESS, semaphore_destroy(mach_task_self(), name));
  for (auto& t : threads) t.join();
  for (auto& r : results) EXPECT_EQ(KERN_TERMINATED, r.load());
}

TEST(MachSemaphore, ForkedChildDoesNotInheritAHeldSemaphore) {
  semaphore held(1);
  ASSERT_EQ(KERN_SUCCESS, semaphore_wait(held.name));  // held across the fork
  ku_test::child_result const child = ku_test::forked([&held](int) {
    alarm(10);  // a blocked child dies of SIGALRM instead of hanging the test
    int status = 0;
    if (semaphore_wait(held.name) != KERN_INVALID_ARGUMENT) status |= 1;
    if (semaphore_signal(held.name) != KERN_INVALID_ARGUMENT) status |= 2;
    semaphore_t fresh;
    if (semaphore_create(mach_task_self(), &fresh, SYNC_POLICY_FIFO, 1) != KERN_SUCCESS ||
        semaphore_wait(fresh) != KERN_SUCCESS || semaphore_signal(fresh) != KERN_SUCCESS)
      status |= 4;
    _exit(status);
  });
  ASSERT_TRUE(WIFEXITED(child.status)) << "child status " << child.status << child.output;
  EXPECT_EQ(0, WEXITSTATUS(child.status));
  // The parent's semaphore is untouched.
  EXPECT_EQ(KERN_SUCCESS, semaphore_signal(held.name));
  EXPECT_EQ(KERN_SUCCESS, semaphore_wait(held.name));
  semaphore_signal(held.name);
}

}  // namespace

// safe_mutex through boost::unique_lock: exclusion, arrival order, creation
// failure, fork. Blocking is observed through /proc (support/futex_sleep.hpp).
#include "ku/diag/safe_mutex.hpp"

#include "support/futex_sleep.hpp"
#include "support/own_process.hpp"

#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_types.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

using ku::diag::osx::safe_mutex;

namespace {

TEST(SafeMutex, ExcludesThroughUniqueLock) {
  safe_mutex mutex;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        boost::unique_lock<safe_mutex> lock(mutex);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(8 * 2000, counter);
}

TEST(SafeMutex, ServesWaitersInArrivalOrder) {
  safe_mutex mutex;
  constexpr int waiters = 6;
  std::atomic<pid_t> tids[waiters] = {};
  std::vector<int> served;  // guarded by mutex
  std::vector<std::thread> threads;
  mutex.lock();
  for (int i = 0; i < waiters; ++i) {
    threads.emplace_back([&, i] {
      tids[i] = ku_test::this_thread_id();
      boost::unique_lock<safe_mutex> lock(mutex);
      served.push_back(i);
    });
    ku_test::wait_until_asleep_in_futex(tids[i]);  // i queued before i + 1 starts
  }
  mutex.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), served);
}

TEST(SafeMutex, ReleasingThreadThatLocksAgainQueuesBehindTheWaiter) {
  // The unit goes to the waiter, not to whoever locks first after unlock().
  safe_mutex mutex;
  std::atomic<pid_t> tid{0};
  bool waiter_ran = false;  // guarded by mutex
  mutex.lock();
  std::thread waiter([&] {
    tid = ku_test::this_thread_id();
    boost::unique_lock<safe_mutex> lock(mutex);
    waiter_ran = true;
  });
  ku_test::wait_until_asleep_in_futex(tid);
  mutex.unlock();
  mutex.lock();
  EXPECT_TRUE(waiter_ran);
  mutex.unlock();
  waiter.join();
}

TEST(SafeMutex, HeldBeforeTheSecondThreadStartsStillExcludesIt) {
  // While the process has one thread the mutex uses plain loads and stores;
  // the hold must carry over to the atomic path once a thread starts.
  ku_test::in_own_process([] {
    safe_mutex mutex;
    mutex.lock();
    std::atomic<pid_t> tid{0};
    std::atomic<bool> locked{false};
    std::thread other([&] {
      tid = ku_test::this_thread_id();
      boost::unique_lock<safe_mutex> lock(mutex);
      locked = true;
    });
    ku_test::wait_until_asleep_in_futex(tid);
    EXPECT_FALSE(locked.load());
    mutex.unlock();
    other.join();
    EXPECT_TRUE(locked.load());
  });
}

TEST(SafeMutex, CreationFailureCarriesTheKernelResult) {
  ku_test::in_own_process([] {
    std::vector<semaphore_t> taken;
    semaphore_t s;
    while (semaphore_create(mach_task_self(), &s, SYNC_POLICY_FIFO, 1) == KERN_SUCCESS)
      taken.push_back(s);
    try {
      safe_mutex mutex;
      ADD_FAILURE() << "no exception";
    } catch (boost::thread_resource_error const& e) {
      EXPECT_EQ(KERN_RESOURCE_SHORTAGE, e.code().value());
    }
    semaphore_destroy(mach_task_self(), taken.back());
    safe_mutex now_there_is_room;
  });
}

TEST(SafeMutex, ForkedChildNeverBlocksOnAMutexHeldAtTheFork) {
  safe_mutex mutex;
  boost::unique_lock<safe_mutex> held(mutex);
  ku_test::in_own_process([&] {
    alarm(10);  // blocking would end in SIGALRM
    boost::unique_lock<safe_mutex> lock(mutex);
    EXPECT_TRUE(lock.owns_lock());
  });
}

}  // namespace

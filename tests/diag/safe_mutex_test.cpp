// safe_mutex through boost::unique_lock: exclusion, creation failure, fork.
#include "ku/diag/safe_mutex.hpp"

#include <thread>
#include <vector>

#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_types.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/own_process.hpp"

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

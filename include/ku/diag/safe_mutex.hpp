// A mutex that never allocates: a FIFO Mach semaphore behind a count.
//
// Locking and unlocking take no heap memory and no lock of the allocator, so
// allocation hooks and the fatal-error path can use it. Waiters are served in
// arrival order. It is not recursive and has no try or timed form; use it
// through boost::unique_lock or std::lock_guard.
//
// Design. `count_` is 1 when the mutex is free, 0 when it is held, and
// -n while n threads wait or are about to. lock() takes the mutex with one
// atomic decrement when it was free; otherwise the thread queues on the
// semaphore (created with no unit), whose tickets serve waiters strictly in
// the order they queued. unlock() is one atomic increment, and signals the
// semaphore only when the count shows a waiter: the unit goes straight to
// the oldest waiter, and a newcomer finds the count not positive and queues
// behind it, so nobody overtakes a waiter. Uncontended, a lock and unlock pair
// costs two atomic instructions and no call; while the process has a single
// thread (glibc's __libc_single_threaded, which its own mutexes use the same
// way) it costs two plain loads and stores. That is safe against signal
// handlers too: a handler that takes and releases the mutex between the load
// and the store leaves the count as it found it, and one that finds it held
// would block with atomic instructions just the same.
//
// In a forked child the semaphore of a mutex made before the fork no longer
// exists (as on the original platform): a lock() that would wait returns at
// once, so the child never blocks on a mutex a parent thread held.
#ifndef KU_DIAG_SAFE_MUTEX_HPP
#define KU_DIAG_SAFE_MUTEX_HPP

#include "ku/config.hpp"
#include <ku_platform/mach_semaphore.h>

#include <sys/single_threaded.h>

#include <atomic>

namespace ku {
namespace diag {
namespace osx {

class KU_API safe_mutex {
 public:
  // Throws boost::thread_resource_error carrying the kernel's result when
  // the semaphore cannot be created.
  safe_mutex();
  ~safe_mutex();
  safe_mutex(safe_mutex const&) = delete;
  safe_mutex& operator=(safe_mutex const&) = delete;

  void lock() noexcept {
    if (add_to_count(-1, std::memory_order_acquire) <= 0) semaphore_wait(semaphore_);
  }
  void unlock() noexcept {
    if (add_to_count(1, std::memory_order_release) < 0) semaphore_signal(semaphore_);
  }

 private:
  // Returns the count before the change.
  long add_to_count(long delta, std::memory_order order) noexcept {
    if (__libc_single_threaded) {
      long const old = count_.load(std::memory_order_relaxed);
      count_.store(old + delta, std::memory_order_relaxed);
      return old;
    }
    return count_.fetch_add(delta, order);
  }

  std::atomic<long> count_{1};
  semaphore_t semaphore_;
};

}  // namespace osx
}  // namespace diag
}  // namespace ku

#endif

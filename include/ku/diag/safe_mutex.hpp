// A mutex that never allocates, over a FIFO Mach semaphore of count 1.
//
// Locking and unlocking take no heap memory and no lock of the allocator, so
// allocation hooks and the fatal-error path can use it. Waiters are served in
// arrival order. It is not recursive and has no try or timed form; use it
// through boost::unique_lock or std::lock_guard.
//
// In a forked child the semaphore of a mutex made before the fork no longer
// exists (as on the original platform): lock() and unlock() return at once
// without effect, so the child never blocks on a mutex a parent thread held.
#ifndef KU_DIAG_SAFE_MUTEX_HPP
#define KU_DIAG_SAFE_MUTEX_HPP

#include <ku_platform/mach_semaphore.h>

#include "ku/config.hpp"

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

  void lock() noexcept { semaphore_wait(semaphore_); }
  void unlock() noexcept { semaphore_signal(semaphore_); }

 private:
  semaphore_t semaphore_;
};

}  // namespace osx
}  // namespace diag
}  // namespace ku

#endif

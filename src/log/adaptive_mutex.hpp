// A mutex that spins briefly before it sleeps (glibc's adaptive kind).
//
// For locks held a few dozen instructions at a time by threads that log
// and by a sink's thread: a thread that finds it taken usually gets it
// within the spin, without the two system calls of a sleep and a wake-up.
// Meets the Lockable requirements (std::lock_guard, std::unique_lock,
// std::condition_variable_any).
#ifndef KU_LOG_ADAPTIVE_MUTEX_HPP
#define KU_LOG_ADAPTIVE_MUTEX_HPP

#include <pthread.h>

namespace ku {
namespace log {
namespace detail {

class adaptive_mutex {
 public:
  adaptive_mutex() = default;
  ~adaptive_mutex() { ::pthread_mutex_destroy(&m_); }
  adaptive_mutex(adaptive_mutex const&) = delete;
  adaptive_mutex& operator=(adaptive_mutex const&) = delete;

  // An adaptive mutex cannot fail to lock unless misused.
  void lock() noexcept { ::pthread_mutex_lock(&m_); }
  bool try_lock() noexcept { return ::pthread_mutex_trylock(&m_) == 0; }
  void unlock() noexcept { ::pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace detail
}  // namespace log
}  // namespace ku

#endif

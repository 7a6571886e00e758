// Whether a thread of this process sleeps in the futex system call, read from
// /proc/self/task/<tid>/syscall: lets a test wait until a waiter has really
// blocked before it signals, interrupts or releases it.
#ifndef KU_TESTS_SUPPORT_FUTEX_SLEEP_HPP
#define KU_TESTS_SUPPORT_FUTEX_SLEEP_HPP

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace ku_test {

inline pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

inline bool asleep_in_futex(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", tid);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return false;
  long number = -1;
  int const got = std::fscanf(f, "%ld", &number);
  std::fclose(f);
  return got == 1 && number == SYS_futex;
}

// Waits until the thread has published its id (non-zero) and sleeps in a futex.
inline void wait_until_asleep_in_futex(std::atomic<pid_t> const& tid) {
  while (tid.load() == 0 || !asleep_in_futex(tid.load())) std::this_thread::yield();
}

}  // namespace ku_test

#endif

// safe_mutex (a FIFO ticket semaphore) against pthread_mutex: an uncontended
// lock/unlock pair in a process with one thread and in one that has had
// several, and a short critical section shared by 8 threads.
#include "ku/diag/safe_mutex.hpp"

#include <benchmark/benchmark.h>

#include <execinfo.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace {

struct pthread_lock {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  void lock() { pthread_mutex_lock(&mutex); }
  void unlock() { pthread_mutex_unlock(&mutex); }
};

template <class Mutex>
Mutex& shared_mutex() {
  static Mutex mutex;
  return mutex;
}

long shared_counter;

template <class Mutex>
void lock_unlock(benchmark::State& state) {
  Mutex& mutex = shared_mutex<Mutex>();
  for (auto _ : state) {
    mutex.lock();
    benchmark::DoNotOptimize(++shared_counter);
    mutex.unlock();
  }
}

BENCHMARK_TEMPLATE(lock_unlock, ku::diag::osx::safe_mutex)->Name("uncontended/safe_mutex");
BENCHMARK_TEMPLATE(lock_unlock, pthread_lock)->Name("uncontended/pthread_mutex");
BENCHMARK_TEMPLATE(lock_unlock, ku::diag::osx::safe_mutex)
    ->Name("8_threads/safe_mutex")
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(lock_unlock, pthread_lock)
    ->Name("8_threads/pthread_mutex")
    ->Threads(8)
    ->UseRealTime();
// The shape of a recording leak session: a real stack capture (glibc's
// backtrace) outside the lock, then a short update of a shared table under
// it. Items per second are the total over all threads: 8 threads must get
// at least the throughput of one.
constexpr std::size_t table_size = 4096;
unsigned long site_table[table_size];

unsigned long capture_stack(unsigned long seed) {
  void* frames[48];
  int const n = ::backtrace(frames, 48);
  for (int i = 0; i < n; ++i) seed = seed * 31 + reinterpret_cast<std::uintptr_t>(frames[i]);
  return seed * 6364136223846793005UL + 1442695040888963407UL;
}

template <class Mutex>
void record_allocation(benchmark::State& state) {
  Mutex& mutex = shared_mutex<Mutex>();
  unsigned long seed = static_cast<unsigned long>(state.thread_index()) + 1;
  for (auto _ : state) {
    seed = capture_stack(seed);
    mutex.lock();
    for (int k = 0; k < 4; ++k) ++site_table[(seed >> (k * 12)) % table_size];
    mutex.unlock();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(record_allocation, ku::diag::osx::safe_mutex)
    ->Name("recording/safe_mutex")
    ->ThreadRange(1, 8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(record_allocation, pthread_lock)
    ->Name("recording/pthread_mutex")
    ->ThreadRange(1, 8)
    ->UseRealTime();

// Once the process has had a second thread, both locks take the atomic path.
BENCHMARK_TEMPLATE(lock_unlock, ku::diag::osx::safe_mutex)
    ->Name("uncontended_multithreaded/safe_mutex");
BENCHMARK_TEMPLATE(lock_unlock, pthread_lock)->Name("uncontended_multithreaded/pthread_mutex");

}  // namespace

// safe_mutex (a FIFO ticket semaphore) against pthread_mutex: an uncontended
// lock/unlock pair, and a short critical section shared by 8 threads.
#include <pthread.h>

#include <benchmark/benchmark.h>

#include "ku/diag/safe_mutex.hpp"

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

}  // namespace

// The registry's first construction: concurrent first callers get one
// registry, and a construction that fails (no mutex) is retried by later
// callers instead of leaving them waiting. Each test runs in a process of
// its own, so each sees the registry unbuilt. The failure is real:
// pthread_mutex_init, interposed by this executable, refuses once.
#include "ku/perf/manager.hpp"

#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace {

std::atomic<int> failures_to_inject{0};

}  // namespace

// Found before the C library's (and a sanitizer runtime's, which RTLD_NEXT
// then reaches) by the library's calls too.
extern "C" int pthread_mutex_init(pthread_mutex_t* mutex, pthread_mutexattr_t const* attr) {
  using init_fn = int (*)(pthread_mutex_t*, pthread_mutexattr_t const*);
  static init_fn const real = reinterpret_cast<init_fn>(dlsym(RTLD_NEXT, "pthread_mutex_init"));
  int left = failures_to_inject.load();
  while (left > 0)
    if (failures_to_inject.compare_exchange_weak(left, left - 1)) return EAGAIN;
  return real(mutex, attr);
}

namespace {

using ku::perf::manager;

// Runs body on n threads released together; returns when all have returned.
template <class Body>
void on_threads_at_once(int n, Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() != n) {
      }
      body(i);
    });
  for (auto& t : threads) t.join();
}

TEST(CounterRegistryFirstUse, ConcurrentFirstCallersShareOneRegistry) {
  constexpr int n = 8;
  manager* seen[n] = {};
  on_threads_at_once(n, [&](int i) { seen[i] = &manager::instance(); });
  for (manager* m : seen) EXPECT_EQ(seen[0], m);
}

TEST(CounterRegistryFirstUse, FailedConstructionIsRetriedByTheNextCaller) {
  failures_to_inject = 1;
  EXPECT_THROW(manager::instance(), boost::thread_resource_error);
  manager& registry = manager::instance();
  ku::perf::atomic_counter<unsigned long> c;
  c = 3;
  registry.register_counter(&c, "c", "after a failure", "", "");
  EXPECT_EQ(&registry, &manager::instance());
  registry.unregister_counter(&c);
}

TEST(CounterRegistryFirstUse, ConcurrentCallersOfAFailedConstructionDoNotWaitForever) {
  alarm(60);  // a caller left spinning would hang: fail by SIGALRM instead
  constexpr int n = 8;
  failures_to_inject = 1;
  std::atomic<int> thrown{0};
  manager* seen[n] = {};
  on_threads_at_once(n, [&](int i) {
    for (;;) {  // a caller that saw the failure tries once more
      try {
        seen[i] = &manager::instance();
        return;
      } catch (boost::thread_resource_error const& e) {
        EXPECT_EQ(EAGAIN, e.code().value());
        thrown.fetch_add(1);
      }
    }
  });
  alarm(0);
  EXPECT_EQ(1, thrown.load());
  for (manager* m : seen) EXPECT_EQ(seen[0], m);
}

}  // namespace

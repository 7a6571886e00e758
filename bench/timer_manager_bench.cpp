// The timer service against Boost.Asio and a bare condition variable:
//  - schedule with 10^5 timers pending, against steady_timer's async_wait
//    with as many pending (goal: at most 1.0x);
//  - lateness of a 1 ms deadline at the 99th percentile, against a thread
//    that waits on a boost::condition_variable until the same deadline
//    (goal: at most 1.2x).
#include "ku/util/timer_manager.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr int pending_timers = 100000;
constexpr int lateness_samples = 1000;

std::int64_t realtime_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000000 + ts.tv_nsec;
}

boost::xtime at_ns(std::int64_t ns) {
  boost::xtime t;
  t.sec = ns / 1000000000;
  t.nsec = ns % 1000000000;
  return t;
}

struct idle : ku::util::timer_manager::callback {
  void fire() override {}
};

void BM_TimerSchedule(benchmark::State& state) {
  auto& service = ku::util::timer_manager::instance();
  std::int64_t const far = realtime_ns() + std::int64_t{3600} * 1000000000;
  static bool filled = false;
  if (!filled) {
    for (int i = 0; i < pending_timers; ++i)
      service.schedule(boost::make_shared<idle>(), at_ns(far + i * 1000));
    filled = true;
  }
  std::int64_t i = 0;
  for (auto _ : state)
    service.schedule(boost::make_shared<idle>(), at_ns(far + (i++ % pending_timers) * 1000 + 7));
}
BENCHMARK(BM_TimerSchedule);

void BM_AsioSteadyTimerSchedule(benchmark::State& state) {
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
  timers.reserve(pending_timers + 4000000);
  auto const far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  auto add = [&](std::int64_t i) {
    timers.push_back(
        std::make_unique<boost::asio::steady_timer>(io, far + std::chrono::microseconds(i)));
    timers.back()->async_wait([](boost::system::error_code const&) {});
  };
  for (int i = 0; i < pending_timers; ++i) add(i);
  std::int64_t i = 0;
  for (auto _ : state) add(i++ % pending_timers);
  timers.clear();
  io.run();
}
BENCHMARK(BM_AsioSteadyTimerSchedule);

// Reports the median and 99th percentile of (woken - deadline) in us.
void report(benchmark::State& state, std::vector<std::int64_t>& late_ns) {
  std::sort(late_ns.begin(), late_ns.end());
  state.counters["p50_us"] = late_ns[late_ns.size() / 2] / 1000.0;
  state.counters["p99_us"] = late_ns[late_ns.size() * 99 / 100] / 1000.0;
}

struct stamp : ku::util::timer_manager::callback {
  boost::mutex m;
  boost::condition_variable cv;
  std::int64_t fired_ns = 0;
  void fire() override {
    std::int64_t now = realtime_ns();
    boost::lock_guard<boost::mutex> lock(m);
    fired_ns = now;
    cv.notify_one();
  }
};

void BM_TimerLateness1ms(benchmark::State& state) {
  auto& service = ku::util::timer_manager::instance();
  std::vector<std::int64_t> late;
  for (auto _ : state) {
    for (int i = 0; i < lateness_samples; ++i) {
      auto cb = boost::make_shared<stamp>();
      std::int64_t deadline = realtime_ns() + 1000000;
      service.schedule(cb, at_ns(deadline));
      boost::unique_lock<boost::mutex> lock(cb->m);
      while (!cb->fired_ns) cb->cv.wait(lock);
      late.push_back(cb->fired_ns - deadline);
    }
  }
  report(state, late);
}
BENCHMARK(BM_TimerLateness1ms)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CondvarLateness1ms(benchmark::State& state) {
  boost::mutex m;
  boost::condition_variable cv;
  std::vector<std::int64_t> late;
  for (auto _ : state) {
    for (int i = 0; i < lateness_samples; ++i) {
      std::int64_t deadline = realtime_ns() + 1000000;
      boost::unique_lock<boost::mutex> lock(m);
      while (realtime_ns() < deadline) cv.timed_wait(lock, boost::system_time(at_ns(deadline)));
      late.push_back(realtime_ns() - deadline);
    }
  }
  report(state, late);
}
BENCHMARK(BM_CondvarLateness1ms)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

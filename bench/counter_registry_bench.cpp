// Counting into a registered counter on 8 threads against a bare std::atomic,
// and collect_counter_data over 10^3 counters against copying the same
// records out of a mutex-guarded std::map by hand.
#include "ku/mem/named_metrics.hpp"
#include "ku/perf/manager.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using ku::perf::atomic_counter;
using ku::perf::manager;

// The increment benchmarks have their threads hit one shared object, so their time includes
// contention for it. The collection benchmarks build 1000 counters before timing starts, read all
// of them out in each iteration, and count every counter as one item. collect_1000 goes through
// manager::instance(), which outlives the run, so it has to undo its registrations;
// copy_1000_from_map keeps everything in locals.
atomic_counter<unsigned long>& shared_counter() {
  static atomic_counter<unsigned long> c;
  return c;
}

std::atomic<unsigned long> bare_atomic{0};

void increment_counter(benchmark::State& state) {
  auto& c = shared_counter();
  for (auto _ : state) ++c;
}

void increment_bare_atomic(benchmark::State& state) {
  for (auto _ : state) ++bare_atomic;
}

// What an owner of a named_metrics does per allocation: three counters.
void count_allocation(benchmark::State& state) {
  // Static, so all 8 threads update the same three counters.
  static ku::mem::named_metrics metrics("bench");
  for (auto _ : state) {
    // Relaxed order is enough: each total needs atomic additions but publishes no other data.
    metrics.allocations.fetch_add(1, std::memory_order_relaxed);
    metrics.instances.fetch_add(1, std::memory_order_relaxed);
    metrics.bytes.fetch_add(64, std::memory_order_relaxed);
  }
}

BENCHMARK(increment_counter)->Name("increment/8_threads/atomic_counter")->Threads(8)->UseRealTime();
BENCHMARK(increment_bare_atomic)->Name("increment/8_threads/std_atomic")->Threads(8)->UseRealTime();
BENCHMARK(count_allocation)->Name("named_metrics_allocation/8_threads")->Threads(8)->UseRealTime();

constexpr int counter_count = 1000;

std::string name_of(int i) { return "bench::counter_" + std::to_string(i); }

void collect_1000(benchmark::State& state) {
  // The manager is given raw pointers, so each counter is allocated separately and keeps its
  // address when the vector grows.
  std::vector<std::unique_ptr<atomic_counter<unsigned long>>> counters;
  for (int i = 0; i < counter_count; ++i) {
    counters.emplace_back(new atomic_counter<unsigned long>);
    manager::instance().register_counter(counters.back().get(), "bench", name_of(i),
                                         "a counter of the benchmark", "");
  }
  std::vector<manager::counter_data> data;
  for (auto _ : state) {
    manager::instance().collect_counter_data(data);
    benchmark::DoNotOptimize(data.data());
  }
  // Must come before the vector destroys the counters; the library may also call this function
  // again, which registers the same names anew.
  for (auto& c : counters) manager::instance().unregister_counter(c.get());
  state.SetItemsProcessed(state.iterations() * counter_count);
}

// Does not own c; the vector beside the map does.
struct plain_record {
  atomic_counter<unsigned long>* c;
  std::string category, name, text3, text4;
};

void copy_1000_from_map(benchmark::State& state) {
  std::vector<std::unique_ptr<atomic_counter<unsigned long>>> counters;
  std::map<std::string, plain_record> records;
  std::mutex mutex;
  for (int i = 0; i < counter_count; ++i) {
    counters.emplace_back(new atomic_counter<unsigned long>);
    records[name_of(i)] =
        plain_record{counters.back().get(), "bench", name_of(i), "a counter of the benchmark", ""};
  }
  // The names are distinct, so the map holds exactly counter_count records and out stays within
  // data.
  std::vector<manager::counter_data> data(counter_count);
  for (auto _ : state) {
    // The mutex is local and never contended: this adds only the cost of an uncontended lock.
    std::lock_guard<std::mutex> lock(mutex);
    auto out = data.begin();
    for (auto const& entry : records) {
      out->category = entry.second.category;
      out->name = entry.second.name;
      out->text3 = entry.second.text3;
      out->text4 = entry.second.text4;
      out->value = entry.second.c->load();
      ++out;
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetItemsProcessed(state.iterations() * counter_count);
}

BENCHMARK(collect_1000)->Name("collect_1000/registry");
BENCHMARK(copy_1000_from_map)->Name("collect_1000/map_copy_by_hand");

}  // namespace

// A hazard-protected read against std::atomic_load of a std::shared_ptr, on
// one and on eight threads. Goals: eight threads cost at most 1.3x one
// thread per read, and beat the shared_ptr load tenfold at eight threads.
#include "ku/util/hazard_managed_object.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <set>

namespace {

using value = std::set<int>;

ku::util::hazard_managed_object<value>& hazard_value() {
  static auto* o = [] {
    auto* h = new ku::util::hazard_managed_object<value>(64);
    h->update_and_acquire([](value& v) { v.insert({1, 2, 3}); });
    return h;
  }();
  return *o;
}

std::shared_ptr<value>& shared_value() {
  static auto* p = new std::shared_ptr<value>(std::make_shared<value>(value{1, 2, 3}));
  return *p;
}

void BM_HazardRead(benchmark::State& state) {
  auto& o = hazard_value();
  for (auto _ : state) {
    auto p = o.try_acquire();
    benchmark::DoNotOptimize(p->size());
  }
}
BENCHMARK(BM_HazardRead)->Threads(1)->Threads(8);

void BM_SharedPtrAtomicLoad(benchmark::State& state) {
  auto& sp = shared_value();
  for (auto _ : state) {
    auto p = std::atomic_load(&sp);
    benchmark::DoNotOptimize(p->size());
  }
}
BENCHMARK(BM_SharedPtrAtomicLoad)->Threads(1)->Threads(8);

}  // namespace

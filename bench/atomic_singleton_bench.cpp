// Access to an object that is already built: atomic_singleton against the
// anchor, a function-local static (one guard-variable load per access).
#include <ku/util/atomic_singleton.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

// A user-provided constructor, as most singletons have: the function-local
// static then needs its guard variable.
struct counters {
  counters() : hits(0) {}
  std::uint64_t hits;
};

KU_CONSTINIT ku::util::atomic_singleton<counters> singleton;

// noipa keeps each access a real call with its check, as in library code
// reached from another unit (no inlining, no hoisting out of the loop).
__attribute__((noipa)) counters& from_atomic_singleton() { return singleton.instance(); }

__attribute__((noipa)) counters& from_function_local_static() {
  static counters local;
  return local;
}

void BM_AtomicSingletonAccess(benchmark::State& state) {
  for (auto _ : state) {
    counters& c = from_atomic_singleton();
    benchmark::DoNotOptimize(c.hits);
  }
}
BENCHMARK(BM_AtomicSingletonAccess)->ThreadRange(1, 4);

void BM_Anchor_FunctionLocalStaticAccess(benchmark::State& state) {
  for (auto _ : state) {
    counters& c = from_function_local_static();
    benchmark::DoNotOptimize(c.hits);
  }
}
BENCHMARK(BM_Anchor_FunctionLocalStaticAccess)->ThreadRange(1, 4);

}  // namespace

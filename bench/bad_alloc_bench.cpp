// Throwing and catching the library's out-of-memory exception, against the
// anchor: throwing and catching a plain std::bad_alloc.
#include <ku/except/bad_alloc.hpp>

#include <benchmark/benchmark.h>

#include <new>

namespace {

void BM_ThrowKuBadAlloc(benchmark::State& state) {
  for (auto _ : state) {
    try {
      throw ku::except::bad_alloc();
    } catch (std::bad_alloc const& e) {
      benchmark::DoNotOptimize(&e);
    }
  }
}
BENCHMARK(BM_ThrowKuBadAlloc);

void BM_Anchor_ThrowStdBadAlloc(benchmark::State& state) {
  for (auto _ : state) {
    try {
      throw std::bad_alloc();
    } catch (std::bad_alloc const& e) {
      benchmark::DoNotOptimize(&e);
    }
  }
}
BENCHMARK(BM_Anchor_ThrowStdBadAlloc);

}  // namespace

// Managed pools: malloc/free pairs of a pooled pool against bare boost::pool
// and glibc malloc/free; release_memory after a random free of 10^6 chunks
// (an in-place merge sort, then Boost.Pool's release) against keeping
// Boost.Pool's free list ordered on every free (ordered_free, quadratic, so
// measured on fewer chunks; the report gives both per chunk).
#include "ku/mem/managed_pool.hpp"

#include "ku/app/init.hpp"

#include <benchmark/benchmark.h>
#include <boost/pool/pool.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr std::size_t block_size = 48;

ku::app::init& library() {
  static ku::app::init guard;  // VORTEN_MEM_MGR unset: release, pooling on
  return guard;
}

void pair_managed_pool(benchmark::State& state) {
  library();
  auto const pool = ku::mem::create_managed_pool(block_size, 1024);
  for (auto _ : state) {
    void* p = pool->malloc();
    benchmark::DoNotOptimize(p);
    pool->free(p);
  }
}

void pair_boost_pool(benchmark::State& state) {
  boost::pool<boost::default_user_allocator_new_delete> pool(block_size, 1024);
  for (auto _ : state) {
    void* p = pool.malloc();
    benchmark::DoNotOptimize(p);
    pool.free(p);
  }
}

void pair_glibc_malloc(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(block_size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

BENCHMARK(pair_managed_pool)->Name("pair/managed_pool");
BENCHMARK(pair_boost_pool)->Name("pair/boost_pool");
BENCHMARK(pair_glibc_malloc)->Name("pair/glibc_malloc");

// The two ways to give wholly free segments back.
struct managed_pool_frees {
  std::unique_ptr<ku::mem::managed_pool> pool;
  void renew() { pool = ku::mem::create_managed_pool(block_size, 1024); }
  void* malloc() { return pool->malloc(); }
  void free(void* p) { pool->free(p); }  // unordered; release_memory sorts
  bool release() { return pool->release_memory(); }
};

struct boost_ordered_frees {
  std::unique_ptr<boost::pool<boost::default_user_allocator_new_delete>> pool;
  void renew() {
    pool.reset(new boost::pool<boost::default_user_allocator_new_delete>(block_size, 1024));
  }
  void* malloc() { return pool->ordered_malloc(); }
  void free(void* p) { pool->ordered_free(p); }  // keeps the list ordered
  bool release() { return pool->release_memory(); }
};

// Untimed: n chunks allocated and shuffled. Timed: the random-order frees
// (unless only the release is asked for) and the release.
template <class Pool, bool TimeFrees>
void free_and_release(benchmark::State& state) {
  library();
  std::size_t const n = static_cast<std::size_t>(state.range(0));
  Pool pool;
  for (auto _ : state) {
    state.PauseTiming();
    pool.renew();
    std::vector<void*> blocks(n);
    for (auto& b : blocks) b = pool.malloc();
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937(42));
    if (TimeFrees) state.ResumeTiming();
    for (void* b : blocks) pool.free(b);
    if (!TimeFrees) state.ResumeTiming();
    benchmark::DoNotOptimize(pool.release());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK_TEMPLATE(free_and_release, managed_pool_frees, false)
    ->Name("release/managed_pool_sort_only")
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(free_and_release, managed_pool_frees, true)
    ->Name("release/managed_pool_frees_and_sort")
    ->Arg(20000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(free_and_release, boost_ordered_frees, true)
    ->Name("release/boost_ordered_free")
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

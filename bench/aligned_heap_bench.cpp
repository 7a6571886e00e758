// The aligned heap's default kind (a header heap, no checking) against the
// C library: a malloc/free pair at alignments 32 and 64, beside plain malloc
// (which gives 16) and posix_memalign at the same alignment. The working set
// is a ring of live blocks, so the allocator's caches see reuse as real
// programs do rather than one block bouncing.
#include "ku/mem/aligned_heap.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::size_t ring = 64;

template <class Allocate, class Release>
void ring_of_blocks(benchmark::State& state, Allocate allocate, Release release) {
  std::vector<void*> blocks(ring, nullptr);
  std::size_t const size = static_cast<std::size_t>(state.range(1));
  std::size_t slot = 0;
  for (auto _ : state) {
    release(blocks[slot]);
    blocks[slot] = allocate(size);
    benchmark::DoNotOptimize(blocks[slot]);
    slot = (slot + 1) % ring;
  }
  for (void* p : blocks) release(p);
  state.SetItemsProcessed(state.iterations());
}

template <bool Checking>
void aligned_heap_pair(benchmark::State& state) {
  std::string const alignment = std::to_string(state.range(0));
  ::setenv("QZ_ALIGNED_HEAP_ALIGNMENT", alignment.c_str(), 1);
  auto const heap = ku::mem::detail::aligned_heap_create(Checking);
  ::unsetenv("QZ_ALIGNED_HEAP_ALIGNMENT");
  ring_of_blocks(
      state, [&heap](std::size_t n) { return heap->malloc(n); },
      [&heap](void* p) { heap->free(p); });
}

void malloc_pair(benchmark::State& state) {
  ring_of_blocks(
      state, [](std::size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
}

void posix_memalign_pair(benchmark::State& state) {
  std::size_t const alignment = static_cast<std::size_t>(state.range(0));
  ring_of_blocks(
      state,
      [alignment](std::size_t n) {
        void* p = nullptr;
        return ::posix_memalign(&p, alignment, n) == 0 ? p : nullptr;
      },
      [](void* p) { std::free(p); });
}

void sizes(benchmark::internal::Benchmark* b) {
  for (long alignment : {32, 64})
    for (long size : {24, 256, 4000}) b->Args({alignment, size});
  b->ArgNames({"align", "size"});
}

BENCHMARK_TEMPLATE(aligned_heap_pair, false)->Name("aligned_heap")->Apply(sizes);
// The checking kind (aligncheck): validation on every call; a header outside
// the main heap would be copied through the kernel (about 1 us).
BENCHMARK_TEMPLATE(aligned_heap_pair, true)->Name("aligned_heap_checking")->Apply(sizes);
BENCHMARK(malloc_pair)->Name("glibc_malloc")->Apply(sizes);
BENCHMARK(posix_memalign_pair)->Name("posix_memalign")->Apply(sizes);

}  // namespace

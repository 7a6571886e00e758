// Capturing a 48-frame stack trace against glibc's backtrace() on the same
// stack: both run at the bottom of a recursion deep enough to fill 48 slots.
#include "ku/diag/stacktrace.hpp"

#include <benchmark/benchmark.h>

#include <execinfo.h>

namespace {

template <class Capture>
__attribute__((noinline)) void at_depth(int depth, Capture const& capture) {
  if (depth == 0) {
    capture();
  } else {
    at_depth(depth - 1, capture);
  }
  benchmark::ClobberMemory();  // keeps the recursion from becoming a loop
}

constexpr int depth = 60;

void capture_48_frames(benchmark::State& state) {
  at_depth(depth, [&] {
    ku::diag::basic_stacktrace<48> trace(nullptr, 0);
    for (auto _ : state) {
      trace.capture(0);
      benchmark::DoNotOptimize(trace.size());
    }
    state.counters["frames"] = static_cast<double>(trace.size());
  });
}

void glibc_backtrace_48_frames(benchmark::State& state) {
  at_depth(depth, [&] {
    void* frames[48];
    int n = 0;
    for (auto _ : state) {
      n = backtrace(frames, 48);
      benchmark::DoNotOptimize(n);
    }
    state.counters["frames"] = n;
  });
}

BENCHMARK(capture_48_frames);
BENCHMARK(glibc_backtrace_48_frames);

}  // namespace

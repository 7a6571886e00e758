// The instrumentation library's cost. One run of this binary measures the
// glibc anchors first, then re-executes itself with libqzkvo.so preloaded
// (an interposer is in place only from a process's start) and measures the
// same loops there:
//   new_delete/glibc                  operator new/delete pairs, glibc alone
//   new_delete/interposed             ... under the interposer, no observer
//   new_delete/noop_observer/threads  ... with one observer whose hooks do
//                                     nothing, on 1 and 8 threads (Time is
//                                     wall time over all threads' pairs; CPU
//                                     is the time per pair on one thread)
//   glibc_backtrace_20                backtrace() of 20 frames
//   event_without_stack, event_with_stack_20
//                                     malloc/free pairs observed, without and
//                                     with a 20-frame capture in the malloc
//                                     event; the difference is the capture.
//   glibc_backtrace_48_of_60, event_with_stack_48_of_60
//                                     the same for 48 frames of a 60-frame
//                                     stack (the capture's limit), where
//                                     neither unwinder reaches the stack's
//                                     bottom, whose look-up costs glibc's
//                                     unwinder most of its time above.
#include "ku/mem/QObserverAdmin.hpp"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr char preloaded_marker[] = "KU_KVO_BENCH_PRELOADED";

void new_delete(benchmark::State& state) {
  for (auto _ : state) {
    void* p = ::operator new(64);
    benchmark::DoNotOptimize(p);
    ::operator delete(p);
  }
}

template <class Capture>
__attribute__((noinline)) void at_depth(int depth, Capture const& capture) {
  if (depth <= 0) {
    capture();
  } else {
    at_depth(depth - 1, capture);
  }
  benchmark::ClobberMemory();  // keeps the recursion from becoming a loop
}

// Frames a capture sees from the benchmark function down, so that the
// recursion can make the whole stack 20 frames deep.
int frames_below_benchmark() {
  void* frames[64];
  return backtrace(frames, 64);
}

constexpr int wanted_frames = 20;

void glibc_backtrace(benchmark::State& state, int stack_frames, int captured) {
  int const depth = stack_frames - frames_below_benchmark() - 1;
  at_depth(depth, [&] {
    void* frames[64];
    int n = 0;
    for (auto _ : state) {
      n = backtrace(frames, captured);
      benchmark::DoNotOptimize(n);
    }
    state.counters["frames"] = n;
  });
}

void glibc_backtrace_20(benchmark::State& state) { glibc_backtrace(state, wanted_frames, 20); }
void glibc_backtrace_48_of_60(benchmark::State& state) { glibc_backtrace(state, 60, 48); }

class noop_observer : public ku::mem::QObserverBase {};

class frame_probe : public ku::mem::QObserverBase {
 public:
  void malloc_pre(kvoEventArgs const& a) override { frames = a.frame_count; }
  std::size_t frames = 0;
};

boost::shared_ptr<ku::mem::QObserverAdmin>& admin() {
  static auto a = ku::mem::detail::QObserverAdmin_api_init(true);
  return a;
}

void set_stacks(unsigned long bits) {
  std::bitset<4> mask(bits);
  admin()->collect_stacks(mask);
}

void observed_new_delete(benchmark::State& state) {
  static ku::mem::obs_type const observer(new noop_observer);
  if (state.thread_index() == 0) admin()->add(observer);
  new_delete(state);
  if (state.thread_index() == 0) admin()->remove(observer);
}

void (*volatile opaque_free)(void*) = &std::free;

void observed_malloc_free(benchmark::State& state, bool stacks, int stack_frames) {
  auto probe = boost::make_shared<frame_probe>();
  admin()->add(probe);
  set_stacks(stacks ? 1 : 0);
  // The capture starts at malloc's caller: the lambda at the bottom.
  int const depth = stack_frames - frames_below_benchmark() - 1;
  at_depth(depth, [&] {
    for (auto _ : state) {
      void* p = std::malloc(64);
      benchmark::DoNotOptimize(p);
      opaque_free(p);
    }
  });
  set_stacks(0);
  admin()->remove(probe);
  state.counters["frames"] = static_cast<double>(probe->frames);
}

void event_without_stack(benchmark::State& state) {
  observed_malloc_free(state, false, wanted_frames);
}
void event_with_stack_20(benchmark::State& state) {
  observed_malloc_free(state, true, wanted_frames);
}
void event_with_stack_48_of_60(benchmark::State& state) { observed_malloc_free(state, true, 60); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> const original(argv, argv + argc);
  benchmark::Initialize(&argc, argv);
  bool const preloaded = std::getenv(preloaded_marker) != nullptr;
  if (!preloaded) {
    benchmark::RegisterBenchmark("new_delete/glibc", new_delete);
    benchmark::RegisterBenchmark("glibc_backtrace_20", glibc_backtrace_20);
    benchmark::RegisterBenchmark("glibc_backtrace_48_of_60", glibc_backtrace_48_of_60);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(nullptr);
    ::setenv(preloaded_marker, "1", 1);
    ::setenv("LD_PRELOAD", KU_KVO_LIBRARY, 1);
    std::vector<char*> args;
    for (std::string const& a : original) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv("/proc/self/exe", args.data());
    std::perror("execv");
    return 1;
  }
  if (!admin()) {
    std::fprintf(stderr, "libqzkvo.so is not in place: no observed benchmarks\n");
    return 1;
  }
  benchmark::RegisterBenchmark("new_delete/interposed", new_delete);
  benchmark::RegisterBenchmark("new_delete/noop_observer", observed_new_delete)
      ->Threads(1)
      ->Threads(8)
      ->UseRealTime();
  benchmark::RegisterBenchmark("event_without_stack", event_without_stack);
  benchmark::RegisterBenchmark("event_with_stack_20", event_with_stack_20);
  benchmark::RegisterBenchmark("event_with_stack_48_of_60", event_with_stack_48_of_60);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// What leak tracking costs an allocating program.
//
// pairs/*: one free-and-malloc pair of a loop that keeps 8 blocks live per
// thread, on 1 and 8 threads, measured as total throughput (time = wall
// time / all pairs of all threads). The loop runs in a child process of
// this binary, three ways: observation off (the anchor), recording in a
// leak session (the instrumentation library preloaded, VORTEN_MEM_MGR=debug,
// nqMemDebugClearMarker: stacks on), and under heaptrack. The session's
// counters give its added cost per pair and that cost over heaptrack's
// (goal: at most 0.5).
// hooks/*: the same pair with its events fed straight into a recording
// observer, no library: what the observer itself adds.
// snapshot/*: a snapshot of 10^5 live blocks over 10^3 call sites.
#include "ku/app/init.hpp"
#include "ku/mem/leaks_observer.hpp"
#include "ku/mem/mem_debug.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// One pair: the oldest of 8 live blocks goes, a new one comes from the
// same call site.
struct block_ring {
  void* slots[8] = {};
  unsigned next = 0;
  ~block_ring() {
    for (void* p : slots) std::free(p);
  }
  __attribute__((noinline)) void pair() {
    void*& slot = slots[next++ & 7];
    std::free(slot);
    slot = std::malloc(64);
    benchmark::DoNotOptimize(slot);
  }
};

// --- the child: times the loop and prints "pairs <n> ns <t>" ---

char const loop_variable[] = "KU_LEAKS_BENCH_LOOP";  // "<threads> <mode>"

void run_loop_child(char const* spec) {
  unsigned threads = 1;
  char mode[16] = "off";
  std::sscanf(spec, "%u %15s", &threads, mode);
  ku::app::init guard;
  if (std::strcmp(mode, "session") == 0) nqMemDebugClearMarker();
  struct alignas(64) counter {
    std::atomic<std::uint64_t> pairs{0};
  };
  std::vector<counter> counters(threads);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&stop, &mine = counters[t]] {
      block_ring ring;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 64; ++k) ring.pair();
        mine.pairs.fetch_add(64, std::memory_order_relaxed);
      }
    });
  }
  auto const total = [&] {
    std::uint64_t n = 0;
    for (counter const& c : counters) n += c.pairs.load(std::memory_order_relaxed);
    return n;
  };
  // A warm-up first: heaptrack takes its first half second or so to set up.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  std::uint64_t const before = total();
  auto const start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::uint64_t const pairs = total() - before;
  auto const ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  stop = true;
  for (auto& w : workers) w.join();
  if (std::strcmp(mode, "session") == 0) nqCheckMallocQuitLeaks();
  std::printf("pairs %llu ns %lld\n", static_cast<unsigned long long>(pairs),
              static_cast<long long>(ns));
  std::fflush(stdout);
}

// Before main: a child run never reaches the benchmark library.
__attribute__((constructor)) void loop_child_if_asked() {
  if (char const* spec = std::getenv(loop_variable)) {
    run_loop_child(spec);
    std::_Exit(0);
  }
}

// --- the parent: runs the children ---

std::string self_path() {
  char path[4096];
  ssize_t const n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Nanoseconds per pair of one child run (0 when it could not run).
double loop_ns_per_pair(std::string const& mode, unsigned threads) {
  static std::map<std::pair<std::string, unsigned>, double> done;
  auto const key = std::make_pair(mode, threads);
  if (auto const it = done.find(key); it != done.end()) return it->second;
  std::string env = std::string(loop_variable) + "='" + std::to_string(threads) + " " +
                    (mode == "heaptrack" ? "off" : mode) + "'";
  std::string command;
  if (mode == "session") {
    command = "env " + env + " LD_PRELOAD=" KU_KVO_LIBRARY " VORTEN_MEM_MGR=debug " + self_path();
  } else if (mode == "heaptrack") {
    command = "env " + env + " heaptrack -o /tmp/ku_leaks_bench_heaptrack " + self_path() +
              " && rm -f /tmp/ku_leaks_bench_heaptrack*";
  } else {
    command = "env " + env + " " + self_path();
  }
  double result = 0;
  if (FILE* out = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, out)) {
      unsigned long long pairs = 0;
      long long ns = 0;
      if (std::sscanf(line, "pairs %llu ns %lld", &pairs, &ns) == 2 && pairs > 0)
        result = static_cast<double>(ns) / static_cast<double>(pairs);
    }
    ::pclose(out);
  }
  done[key] = result;
  return result;
}

void pairs(benchmark::State& state, std::string const& mode) {
  unsigned const threads = static_cast<unsigned>(state.range(0));
  double const ns = loop_ns_per_pair(mode, threads);
  if (ns == 0) {
    state.SkipWithError((mode + " run failed (is it installed?)").c_str());
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) state.SetIterationTime(ns * 1e-9);
  if (mode != "off") {
    double const added = ns - loop_ns_per_pair("off", threads);
    state.counters["added_ns"] = added;
    if (mode == "session") {
      double const heaptrack_added =
          loop_ns_per_pair("heaptrack", threads) - loop_ns_per_pair("off", threads);
      if (heaptrack_added > 0) state.counters["vs_heaptrack"] = added / heaptrack_added;
    }
  }
}

BENCHMARK_CAPTURE(pairs, off, std::string("off"))
    ->Name("pairs/observation_off")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(pairs, heaptrack, std::string("heaptrack"))
    ->Name("pairs/heaptrack")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(pairs, session, std::string("session"))
    ->Name("pairs/session_recording")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime();

// --- the observer alone ---

using observer = ku::mem::detail::LeaksObserver<ku::mem::QObserver_bypass_allocator>;

// A call stack as deep as a typical allocation's, distinct per `site`.
struct stack_frames {
  explicit stack_frames(std::uintptr_t site, std::size_t depth = 16) {
    for (std::size_t i = 0; i < depth; ++i)
      frames.push_back(reinterpret_cast<void*>(0x400000 + 0x40 * i + (i == 2 ? site * 8 : 0)));
  }
  std::vector<void*> frames;
};

kvoEventArgs allocated(void* p, stack_frames const& s) {
  kvoEventArgs a{};
  a.size = 64;
  a.result = p;
  a.frame_count = s.frames.size();
  a.frames = s.frames.data();
  return a;
}

kvoEventArgs freed(void* p) {
  kvoEventArgs a{};
  a.ptr = p;
  return a;
}

observer& recording_observer() {
  static observer* const obs = [] {
    auto* o = new observer();
    o->observe(true);
    return o;
  }();
  return *obs;
}

void hooks_pair(benchmark::State& state) {
  observer& obs = recording_observer();
  stack_frames const here(static_cast<std::uintptr_t>(state.thread_index()));
  void* ring[8] = {};
  unsigned next = 0;
  for (auto _ : state) {
    void*& slot = ring[next++ & 7];
    obs.free_pre(freed(slot));
    std::free(slot);
    slot = std::malloc(64);
    obs.malloc_post(allocated(slot, here));
  }
  for (void* p : ring) {
    obs.free_pre(freed(p));
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(hooks_pair)->Name("hooks/recording")->Threads(1)->Threads(8)->UseRealTime();

void snapshot_of_live_blocks(benchmark::State& state) {
  observer obs;
  obs.observe(true);
  std::vector<stack_frames> sites;
  for (std::uintptr_t s = 0; s < 1000; ++s) sites.emplace_back(s);
  for (std::uintptr_t b = 0; b < 100000; ++b)
    obs.malloc_post(allocated(reinterpret_cast<void*>(0x10000000 + 16 * b), sites[b % 1000]));
  obs.observe(false);
  std::vector<ku::mem::leaks::callsite> out;
  for (auto _ : state) {
    obs.snapshot(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["sites"] = static_cast<double>(out.size());
}

BENCHMARK(snapshot_of_live_blocks)
    ->Name("snapshot/1e5_blocks_1e3_sites")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

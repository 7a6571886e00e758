// State look-ups: the process context's lookup of an existing key on 1 and 8
// threads beside a mutex-guarded map (the plain locked look-up), and
// this_thread_context::get() beside a bare boost::thread_specific_ptr read.
#include <ku/state/contexts.hpp>
#include <ku/state/this_thread_context.hpp>
#include <ku/state/typed_key.hpp>

#include <benchmark/benchmark.h>
#include <boost/thread/mutex.hpp>
#include <boost/thread/tss.hpp>
#include <boost/unordered_map.hpp>

namespace {

struct counter {
  int value = 0;
};

ku::state::key const& process_key() {
  static ku::state::typed_key<counter> const k(ku::state::PROCESS);
  return k;
}

void BM_ProcessContextLookup(benchmark::State& state) {
  ku::state::process_context& root = ku::state::process_context::instance();
  ku::state::key const& k = process_key();
  root.lookup(k);
  for (auto _ : state) benchmark::DoNotOptimize(root.lookup(k));
}
BENCHMARK(BM_ProcessContextLookup)->Threads(1)->Threads(8)->UseRealTime();

// Anchor: one mutex around a find in a map keyed by key id.
void BM_LockedMapLookup(benchmark::State& state) {
  static boost::mutex mutex;
  static boost::unordered_map<std::uint64_t, void*> map = {{process_key().id(), &map}};
  std::uint64_t const id = process_key().id();
  for (auto _ : state) {
    boost::mutex::scoped_lock lock(mutex);
    benchmark::DoNotOptimize(map.find(id)->second);
  }
}
BENCHMARK(BM_LockedMapLookup)->Threads(1)->Threads(8)->UseRealTime();

void BM_ThisThreadContextGet(benchmark::State& state) {
  static ku::state::process_context root;
  static auto session = root.create_child_context();
  auto tc = session->create_child_context();
  {
    ku::state::this_thread_context current(*tc);
    for (auto _ : state) benchmark::DoNotOptimize(&ku::state::this_thread_context::get());
  }
}
BENCHMARK(BM_ThisThreadContextGet);

// Anchor: what the current context's slot costs to read on its own.
void BM_ThreadSpecificPtrGet(benchmark::State& state) {
  static boost::thread_specific_ptr<int> slot;
  if (slot.get() == nullptr) slot.reset(new int(1));
  for (auto _ : state) benchmark::DoNotOptimize(slot.get());
}
BENCHMARK(BM_ThreadSpecificPtrGet);

}  // namespace

// A stand-in for the instrumentation library: the six entry points over the
// ordinary heap, with counters, and a way to raise events by hand. It lets
// the observer administrator be tested where the real interposer cannot be
// loaded (sanitizer builds) and without real allocations.
#ifndef KU_TESTS_MEM_FAKE_KVO_HPP
#define KU_TESTS_MEM_FAKE_KVO_HPP

#include "ku/mem/QObserverAdmin.hpp"

#include <atomic>
#include <bitset>
#include <cstdlib>
#include <cstring>

namespace fake_kvo {

inline std::atomic<kvoEventCallback> callback{nullptr};
inline std::atomic<int> installs{0};
inline std::atomic<int> removals{0};
inline std::atomic<unsigned long> mask{0};
inline std::atomic<bool> fail_allocation{false};

inline void set_event(kvoEventCallback cb) {
  callback.store(cb);
  ++(cb ? installs : removals);
}
inline void collect_stacks(std::bitset<4>& m) { mask.store(m.to_ulong()); }
inline void* bypass_malloc(std::size_t n) {
  return fail_allocation.load() ? nullptr : std::malloc(n);
}
inline void* bypass_calloc(std::size_t c, std::size_t n) {
  return fail_allocation.load() ? nullptr : std::calloc(c, n);
}
inline void* bypass_realloc(void* p, std::size_t n) {
  return fail_allocation.load() ? nullptr : std::realloc(p, n);
}
inline void bypass_free(void* p) { std::free(p); }

inline void* finder(char const* name) {
  struct entry {
    char const* name;
    void* address;
  };
  entry const table[] = {
      {"kvo_set_event_fcnP", reinterpret_cast<void*>(&set_event)},
      {"kvo_collect_stacks", reinterpret_cast<void*>(&collect_stacks)},
      {"kvo_malloc_bypass", reinterpret_cast<void*>(&bypass_malloc)},
      {"kvo_calloc_bypass", reinterpret_cast<void*>(&bypass_calloc)},
      {"kvo_realloc_bypass", reinterpret_cast<void*>(&bypass_realloc)},
      {"kvo_free_bypass", reinterpret_cast<void*>(&bypass_free)},
  };
  for (entry const& e : table)
    if (std::strcmp(e.name, name) == 0) return e.address;
  return nullptr;
}

inline void* no_library(char const*) { return nullptr; }

// Raises an event through the installed callback, as the library would.
inline bool emit(kvoEvent const& e) {
  kvoEventCallback cb = callback.load();
  if (!cb) return false;
  cb(e);
  return true;
}

inline kvoEvent event(std::int32_t kind, std::int32_t phase) {
  return kvoEvent{kind, phase, {nullptr, 16, 0, nullptr, 0, nullptr, nullptr}};
}

inline void install() { ku::mem::detail::set_instrumentation_finder_(&finder); }

}  // namespace fake_kvo

#endif

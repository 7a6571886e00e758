// Synthetic allocation events for driving leak observers' hooks directly,
// without the instrumentation library.
#ifndef KU_TESTS_MEM_LEAKS_EVENTS_HPP
#define KU_TESTS_MEM_LEAKS_EVENTS_HPP

#include "ku/mem/leaks_observer.hpp"
#include "mem/fake_kvo.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ku_test {

// A made-up call stack: `depth` distinct return addresses from `base` on.
struct fake_stack {
  explicit fake_stack(std::uintptr_t base, std::size_t depth = 6) {
    for (std::size_t i = 0; i < depth; ++i)
      frames.push_back(reinterpret_cast<void*>(base + 16 * i));
  }
  ku::diag::basic_stacktrace<48> trace() const { return {frames.data(), frames.size()}; }
  std::vector<void*> frames;
};

inline void* addr(std::uintptr_t a) { return reinterpret_cast<void*>(a); }

inline kvoEventArgs no_args() { return kvoEventArgs{}; }

inline kvoEventArgs with_stack(kvoEventArgs a, fake_stack const* stack) {
  if (stack != nullptr) {
    a.frame_count = stack->frames.size();
    a.frames = stack->frames.data();
  }
  return a;
}

// The after-event of malloc(size) that returned `result`.
inline kvoEventArgs malloc_done(void* result, std::size_t size, fake_stack const* stack) {
  kvoEventArgs a = no_args();
  a.size = size;
  a.result = result;
  return with_stack(a, stack);
}

inline kvoEventArgs calloc_done(void* result, std::size_t count, std::size_t size,
                                fake_stack const* stack) {
  kvoEventArgs a = malloc_done(result, size, stack);
  a.count = count;
  return a;
}

inline kvoEventArgs free_of(void* p) {
  kvoEventArgs a = no_args();
  a.ptr = p;
  return a;
}

// Drives both events of realloc(ptr, size) returning `result` through one
// record, as the library does; `between` runs after the before-event.
template <class Observer, class Between>
void realloc_events(Observer& obs, void* ptr, std::size_t size, void* result,
                    fake_stack const* stack, Between between) {
  kvoEventArgs a = no_args();
  a.ptr = ptr;
  a.size = size;
  a = with_stack(a, stack);
  obs.realloc_pre(a);
  between(a);
  a.result = result;
  obs.realloc_post(a);
}

template <class Observer>
void realloc_events(Observer& obs, void* ptr, std::size_t size, void* result,
                    fake_stack const* stack) {
  realloc_events(obs, ptr, size, result, stack, [](kvoEventArgs&) {});
}

// One allocation call raised through the installed callback as the library
// raises it: both events through one record.
inline void raise_call(kvoEventKind kind, kvoEventArgs args, void* result) {
  kvoEvent e{kind, 0, args};
  e.args.result = nullptr;
  e.args.scratch = nullptr;
  fake_kvo::emit(e);
  e.phase = 1;
  e.args.result = result;
  fake_kvo::emit(e);
}

inline void raise_malloc(void* p, std::size_t size, fake_stack const& stack) {
  raise_call(kvoMalloc, malloc_done(nullptr, size, &stack), p);
}

inline void raise_free(void* p) { raise_call(kvoFree, free_of(p), nullptr); }

}  // namespace ku_test

#endif

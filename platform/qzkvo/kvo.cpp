// libqzkvo.so: the memory-instrumentation library, a malloc interposer.
//
// Loaded ahead of the C library (LD_PRELOAD, or linked into the program
// before libc), its malloc, calloc, realloc, free, reallocarray,
// posix_memalign, aligned_alloc, memalign, valloc and pvalloc are the ones
// every object of the process binds to. Each forwards to glibc's own entry
// (__libc_malloc and friends) and, while an event callback is installed,
// reports an event before and after the call (see ku/mem/kvo.hpp).
//
// Safety rules, since this code runs inside every allocation of the process:
//  - It works from the first allocation, before any constructor (its own
//    included), on every thread and in a forked child: its state is
//    constant-initialised atomics and one initial-exec thread-local flag,
//    which lives in the static TLS block and never allocates. Forwarding
//    needs no dlsym (whose first call allocates).
//  - No event is raised inside an event on the same thread: the callback's
//    own allocations, and the unwinder's, go straight to glibc.
//  - errno is what the real call left (the caller's, for free).
//  - The stack capture allocates nothing and takes no lock of ours: it is
//    libunwind's unw_backtrace, with only its per-thread cache, takes its memory
//    from mmap and looks frames up with dl_iterate_phdr (whose lock is
//    recursive, so an allocation inside dlopen or dl_iterate_phdr on the
//    same thread does not wait on itself), and which shares no lock with
//    libgcc's unwinder (so an allocation inside a C++ throw's unwinding does
//    not wait on it). libunwind is opened privately (RTLD_LOCAL) by the
//    constructor: in the global scope its _Unwind_* and backtrace would
//    replace the C++ runtime's. Before the constructor ran, events carry no
//    frames.
//  - The callback is loaded once per call, so a call's before- and
//    after-event go to the same callback, in one record (`scratch` lives
//    from one to the other). Removing the callback never waits for calls in
//    flight; callers that free what a callback reads wait on their side.
//  - The allocation calls are noexcept, as C declares them: an exception
//    escaping the callback ends the process (std::terminate) instead of
//    unwinding through C frames or leaving the thread marked inside an event.
#include "ku/mem/kvo.hpp"

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#define KVO_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
void* __libc_malloc(std::size_t) noexcept;
void* __libc_calloc(std::size_t, std::size_t) noexcept;
void* __libc_realloc(void*, std::size_t) noexcept;
void __libc_free(void*) noexcept;
void* __libc_memalign(std::size_t, std::size_t) noexcept;
void* __libc_valloc(std::size_t) noexcept;
void* __libc_pvalloc(std::size_t) noexcept;
}

// This library's own code, skipped at the top of a captured stack.
extern "C" char __ehdr_start[] __attribute__((visibility("hidden")));
extern "C" char __etext[] __attribute__((visibility("hidden")));

namespace {

std::atomic<kvoEventCallback> event_callback{nullptr};
std::atomic<unsigned> stack_mask{0};
std::atomic<int (*)(void**, int)> unwinder{nullptr};

__thread bool in_event __attribute__((tls_model("initial-exec"))) = false;

// Marks the thread as inside an event and keeps the caller's errno.
class event_scope {
 public:
  event_scope() noexcept : saved_errno_(errno) { in_event = true; }
  ~event_scope() {
    in_event = false;
    errno = saved_errno_;
  }
  event_scope(event_scope const&) = delete;
  event_scope& operator=(event_scope const&) = delete;

  // The real call's errno becomes the one the caller sees.
  void keep_errno() noexcept { saved_errno_ = errno; }
  void restore_errno() noexcept { errno = saved_errno_; }

 private:
  int saved_errno_;
};

bool own_code(void* pc) noexcept {
  char const* p = static_cast<char const*>(pc);
  return p >= __ehdr_start && p < __etext;
}

// Fills `frames` from the allocating call's return address outwards.
__attribute__((always_inline)) inline void capture(kvoEvent& e, void** frames) noexcept {
  if (!(stack_mask.load(std::memory_order_relaxed) & (1u << e.kind))) return;
  int (*unwind)(void**, int) = unwinder.load(std::memory_order_acquire);
  if (!unwind) return;
  constexpr int extra = 4;  // our own frames, dropped below
  void* raw[kvo_max_frames + extra];
  int const n = unwind(raw, static_cast<int>(kvo_max_frames + extra));
  int first = 0;
  while (first < n && own_code(raw[first])) ++first;
  std::size_t count = 0;
  for (int i = first; i < n && count < kvo_max_frames; ++i) frames[count++] = raw[i];
  e.args.frame_count = count;
  e.args.frames = frames;
}

// One observed call: before-event, the real call, after-event.
template <class Call>
__attribute__((noinline)) void* observed(kvoEventCallback cb, std::int32_t kind, void* ptr,
                                         std::size_t size, std::size_t count, Call call) noexcept {
  event_scope scope;
  void* frames[kvo_max_frames];
  kvoEvent e{kind, 0, {ptr, size, count, nullptr, 0, nullptr, nullptr}};
  capture(e, frames);
  cb(e);
  scope.restore_errno();
  void* result = call();
  scope.keep_errno();
  e.phase = 1;
  e.args.result = result;
  cb(e);
  return result;
}

inline kvoEventCallback active_callback() noexcept {
  kvoEventCallback cb = event_callback.load(std::memory_order_acquire);
  return cb && !in_event ? cb : nullptr;
}

bool power_of_two(std::size_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }

__attribute__((constructor(101))) void open_unwinder() {
  in_event = true;
  if (void* h = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL)) {
    auto fn = reinterpret_cast<int (*)(void**, int)>(dlsym(h, "unw_backtrace"));
    // libunwind's default cache of unwind rules is global, behind a lock
    // its holder keeps while it waits for the loader's lock in
    // dl_iterate_phdr: a thread unwinding inside dlclose (loader lock held)
    // would wait on it for ever. Without that cache no lock is taken; the
    // per-thread trace cache of unw_backtrace still spares the rules'
    // parsing for the frames it has seen.
    auto set_policy =
        reinterpret_cast<int (*)(void*, int)>(dlsym(h, "_ULx86_64_set_caching_policy"));
    auto space = static_cast<void**>(dlsym(h, "_ULx86_64_local_addr_space"));
    int constexpr no_cache = 0;  // UNW_CACHE_NONE
    if (fn && set_policy && space && set_policy(*space, no_cache) == 0) {
      void* warm[kvo_max_frames];
      fn(warm, static_cast<int>(kvo_max_frames));  // its first use sets up its caches
      unwinder.store(fn, std::memory_order_release);
    }
  }
  in_event = false;
}

}  // namespace

KVO_EXPORT void* malloc(std::size_t size) noexcept {
  kvoEventCallback cb = active_callback();
  if (__builtin_expect(!cb, 1)) return __libc_malloc(size);
  return observed(cb, kvoMalloc, nullptr, size, 0, [=] { return __libc_malloc(size); });
}

KVO_EXPORT void* calloc(std::size_t count, std::size_t size) noexcept {
  kvoEventCallback cb = active_callback();
  if (__builtin_expect(!cb, 1)) return __libc_calloc(count, size);
  return observed(cb, kvoCalloc, nullptr, size, count, [=] { return __libc_calloc(count, size); });
}

KVO_EXPORT void* realloc(void* ptr, std::size_t size) noexcept {
  kvoEventCallback cb = active_callback();
  if (__builtin_expect(!cb, 1)) return __libc_realloc(ptr, size);
  return observed(cb, kvoRealloc, ptr, size, 0, [=] { return __libc_realloc(ptr, size); });
}

KVO_EXPORT void free(void* ptr) noexcept {
  kvoEventCallback cb = active_callback();
  if (__builtin_expect(!cb, 1)) return __libc_free(ptr);
  observed(cb, kvoFree, ptr, 0, 0, [=] {
    __libc_free(ptr);
    return static_cast<void*>(nullptr);
  });
}

// glibc's reallocarray does not go through the interposable realloc.
KVO_EXPORT void* reallocarray(void* ptr, std::size_t count, std::size_t size) noexcept {
  std::size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(ptr, bytes);
}

KVO_EXPORT void* memalign(std::size_t alignment, std::size_t size) noexcept {
  kvoEventCallback cb = active_callback();
  if (__builtin_expect(!cb, 1)) return __libc_memalign(alignment, size);
  return observed(cb, kvoMalloc, nullptr, size, 0,
                  [=] { return __libc_memalign(alignment, size); });
}

// glibc 2.36's aligned_alloc is its memalign.
KVO_EXPORT void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return memalign(alignment, size);
}

KVO_EXPORT int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (!power_of_two(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  int const saved = errno;
  void* p = memalign(alignment, size);
  errno = saved;
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

KVO_EXPORT void* valloc(std::size_t size) noexcept {
  kvoEventCallback cb = active_callback();
  if (__builtin_expect(!cb, 1)) return __libc_valloc(size);
  return observed(cb, kvoMalloc, nullptr, size, 0, [=] { return __libc_valloc(size); });
}

KVO_EXPORT void* pvalloc(std::size_t size) noexcept {
  kvoEventCallback cb = active_callback();
  if (__builtin_expect(!cb, 1)) return __libc_pvalloc(size);
  return observed(cb, kvoMalloc, nullptr, size, 0, [=] { return __libc_pvalloc(size); });
}

KVO_EXPORT void kvo_set_event_fcnP(kvoEventCallback callback) {
  event_callback.store(callback, std::memory_order_release);
}

KVO_EXPORT void kvo_collect_stacks(std::bitset<4>& mask) {
  stack_mask.store(static_cast<unsigned>(mask.to_ulong()), std::memory_order_relaxed);
}

KVO_EXPORT void* kvo_malloc_bypass(std::size_t size) { return __libc_malloc(size); }
KVO_EXPORT void* kvo_calloc_bypass(std::size_t count, std::size_t size) {
  return __libc_calloc(count, size);
}
KVO_EXPORT void* kvo_realloc_bypass(void* pointer, std::size_t size) {
  return __libc_realloc(pointer, size);
}
KVO_EXPORT void kvo_free_bypass(void* pointer) { __libc_free(pointer); }

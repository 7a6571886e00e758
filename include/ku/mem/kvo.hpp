// The memory-instrumentation library's interface: its event record and its
// six entry points.
//
// libqzkvo.so intercepts the process's allocation calls. While an event
// callback is installed, every allocation call on any thread reports an event
// on the allocating thread before it runs (phase 0) and another after it
// (phase non-zero). The library is never linked into libqzku: it is found at
// run time (see QObserverAdmin), and only when it really intercepts, that is
// when it was preloaded (LD_PRELOAD) or linked into the program ahead of the
// C library.
//
//   void on_event(kvoEvent const& e);      // runs inside malloc: allocate nothing
//   kvo_set_event_fcnP(&on_event);
//
// A callback runs on the allocating thread, inside the allocation call: it
// must not allocate through the ordinary heap (the library suppresses the
// nested events, but the callback's own state would see a half-done call)
// and must lock only locks that never allocate.
#ifndef KU_MEM_KVO_HPP
#define KU_MEM_KVO_HPP

#include <bitset>
#include <cstddef>
#include <cstdint>

// The kinds of event. The library reports posix_memalign, aligned_alloc,
// memalign, valloc and pvalloc as kvoMalloc, and reallocarray as kvoRealloc.
enum kvoEventKind : std::int32_t { kvoMalloc = 0, kvoCalloc = 1, kvoRealloc = 2, kvoFree = 3 };

struct kvoEventArgs {
  void* ptr;                // the pointer passed in (free, realloc)
  std::size_t size;         // the size asked for; for calloc the element size
  std::size_t count;        // calloc's element count, else 0
  void* result;             // the pointer returned (after-events)
  std::size_t frame_count;  // captured return addresses; 0 when stacks are off
  void* const* frames;      // frames[0] is the allocating call's return address
  // Belongs to the observers: null when a call's before-event is delivered;
  // the before- and after-event of one call share the record, so what an
  // observer leaves here before the call is there after it.
  mutable void* scratch;
};

struct kvoEvent {
  std::int32_t kind;   // kvoEventKind
  std::int32_t phase;  // 0 before the call, any other value after it
  kvoEventArgs args;
};

static_assert(sizeof(kvoEventArgs) == 7 * 8, "seven 64-bit fields");

using kvoEventCallback = void (*)(kvoEvent const&);

// The library's soname; the administrator looks it up among the loaded
// objects only.
inline constexpr char kvo_library_soname[] = "libqzkvo.so";

// The most return addresses the library captures for one event.
inline constexpr std::size_t kvo_max_frames = 48;

// The entry points, found with dlsym under these names.
extern "C" {
// Installs the process's one event callback; null removes it. Never waits
// for events in flight: a call that loaded the old callback still delivers
// its after-event to it.
void kvo_set_event_fcnP(kvoEventCallback callback);
// Bit k set asks for the call stack with every event of kind k.
void kvo_collect_stacks(std::bitset<4>& mask);
// Allocation with the C semantics of the four calls that raises no event;
// what the first three return is released by kvo_free_bypass.
void* kvo_malloc_bypass(std::size_t size);
void* kvo_calloc_bypass(std::size_t count, std::size_t size);
void* kvo_realloc_bypass(void* pointer, std::size_t size);
void kvo_free_bypass(void* pointer);
}

#endif

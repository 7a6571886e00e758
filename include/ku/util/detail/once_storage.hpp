// Storage for one process-wide object built once under an atomic state word.
//
// Every "built on first use, never destroyed" object of the library (the
// init registry, the fatal-error state, the process context, the counter
// registry, the timer service, atomic_singleton) lives in a once_storage.
//
//   #include "ku/util/detail/once_storage.hpp"
//
//   namespace {
//   KU_CONSTINIT ku::util::detail::once_storage<registry> the_registry;
//   }
//   registry& reg() { return the_registry.get(); }             // value-initialises
//   timer& t() { return the_timer.get([](void* where) { new (where) timer(42); }); }
//
// Interface (T is any object type):
//   constexpr once_storage()  constant initialisation: zero state, zeroed bytes
//   T& get()                  builds T by value-initialisation if needed
//   T& get(Build&& build)     if needed, calls build(void* where), which must
//                             construct exactly one T at `where` or throw
//   T* peek() noexcept        the built T, or nullptr while it is not built;
//                             never builds and never waits
//
// Design. The state word is 0 (not built), 1 (being built) or 2 (built).
// The first caller moves it 0 -> 1 by compare-and-swap and builds T in place,
// then stores 2 with a full barrier; callers that find 1 spin (with the CPU's
// pause hint, never sleeping) until it is 2. Once built, get() costs one
// acquire load and a branch.
//
// Rules that make it safe to use from anywhere:
//   - Declare it with static storage duration and KU_CONSTINIT: the object
//     is then constant-initialised, with no dynamic initialiser and no guard
//     variable, so it works from any library's static initialiser, also one
//     that runs before the unit defining it has been initialised.
//   - It is trivially destructible and T is never destroyed: no exit-time
//     destructor, so it works from exit hooks and static destructors too.
//   - When building throws, the word goes back to 0 and the exception
//     propagates to that caller; spinning callers then race to build again,
//     and later callers retry. Nobody spins for ever.
//   - Building must not call get() on the same storage (it would spin on
//     itself). A forked child must not call get() on storage that another
//     thread of the parent was building at the time of the fork.
#ifndef KU_UTIL_DETAIL_ONCE_STORAGE_HPP
#define KU_UTIL_DETAIL_ONCE_STORAGE_HPP

#include "ku/config.hpp"

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace ku {
namespace util {
namespace detail {

inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

template <class T>
class once_storage {
 public:
  constexpr once_storage() noexcept : state_(not_built), bytes_{} {}
  once_storage(once_storage const&) = delete;
  once_storage& operator=(once_storage const&) = delete;

  T& get() {
    return get([](void* where) { ::new (where) T(); });
  }

  template <class Build>
  T& get(Build&& build) {
    if (state_.load(std::memory_order_acquire) != built) build_or_wait(std::forward<Build>(build));
    return *object();
  }

  T* peek() noexcept {
    return state_.load(std::memory_order_acquire) == built ? object() : nullptr;
  }

 private:
  static constexpr std::uint64_t not_built = 0;
  static constexpr std::uint64_t building = 1;
  static constexpr std::uint64_t built = 2;

  template <class Build>
  void build_or_wait(Build&& build) {
    for (;;) {
      std::uint64_t seen = state_.load(std::memory_order_acquire);
      if (seen == built) return;
      if (seen == not_built &&
          state_.compare_exchange_strong(seen, building, std::memory_order_acquire)) {
        try {
          build(static_cast<void*>(bytes_));
        } catch (...) {
          state_.store(not_built, std::memory_order_release);
          throw;
        }
        state_.exchange(built, std::memory_order_seq_cst);
        return;
      }
      spin_pause();
    }
  }

  T* object() noexcept { return std::launder(reinterpret_cast<T*>(bytes_)); }

  std::atomic<std::uint64_t> state_;
  alignas(T) unsigned char bytes_[sizeof(T)];
};

}  // namespace detail
}  // namespace util
}  // namespace ku

#endif

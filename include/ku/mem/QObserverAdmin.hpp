// QObserverAdmin: connects the instrumentation library (ku/mem/kvo.hpp) to
// any number of allocation observers.
//
//   auto admin = ku::mem::detail::QObserverAdmin_api_init(true);  // the memory manager
//   if (admin) ku::mem::QObserverAdmin_helper::add(my_observer);   // anyone
//
// The administrator exists only when libqzkvo.so is loaded and really
// intercepts the process's malloc (see hasKVO). It installs the library's
// event callback with the first observer and removes it with the last, and
// delivers every event of every thread to every observer in set order.
//
// Delivery takes no lock and allocates nothing: the set lives in a
// hazard_managed_object whose every byte (copies, records) comes from the
// non-observed allocation below; an event takes a free hazard record (one
// compare-and-swap), publishes the set as its hazard and calls the hooks.
// An event that finds no free record is dropped and remembered; removing the
// last observer then ends the process with a report, since the counts an
// observer kept are no longer exact. VORTEN_QOBSERVE_CONCURRENT_THREADS sets
// the number of records (default 512), which bounds the threads whose events
// are delivered at the same moment.
//
// Changes of the set, the stack mask, the fork handlers and destruction are
// serialised by one Mach semaphore. Lock order: an observer's own lock, then
// the administrator's; the administrator never calls an observer with its
// lock held (connect before taking it, disconnect after releasing it).
//
// Fork: the callback is off from fork's prepare handler to the parent's
// handler; in the child the administrator is disabled for good (instance is
// null, nothing is delivered, its destruction frees nothing) and the bypass
// functions go straight to the allocator they used before.
#ifndef KU_MEM_QOBSERVERADMIN_HPP
#define KU_MEM_QOBSERVERADMIN_HPP

#include "ku/config.hpp"
#include "ku/except/bad_alloc.hpp"
#include "ku/mem/QObserverBase.hpp"
#include "ku/mem/kvo.hpp"
#include "ku/util/hazard_managed_object.hpp"
#include <ku_platform/mach_semaphore.h>

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <sys/types.h>

#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

namespace ku {
namespace mem {

// Allocation that raises no events, from the instrumentation library. Safe
// at any time: without a live administrator (after the finish hooks, in a
// forked child, or when the library is absent) they call the library's
// functions kept from the last administrator, or the C library's.
KU_API void* QObserverAdmin_bypass_malloc(std::size_t size);
KU_API void* QObserverAdmin_bypass_calloc(std::size_t count, std::size_t size);
KU_API void* QObserverAdmin_bypass_realloc(void* pointer, std::size_t size);
KU_API void QObserverAdmin_bypass_free(void* pointer);

// A stateless standard allocator over the non-observed allocation.
template <class T>
class QObserver_bypass_allocator {
 public:
  using value_type = T;

  QObserver_bypass_allocator() noexcept = default;
  template <class U>
  QObserver_bypass_allocator(QObserver_bypass_allocator<U> const&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw ku::except::bad_alloc();
    void* p = QObserverAdmin_bypass_malloc(n * sizeof(T));
    if (!p) throw ku::except::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { QObserverAdmin_bypass_free(p); }

  template <class U>
  bool operator==(QObserver_bypass_allocator<U> const&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(QObserver_bypass_allocator<U> const&) const noexcept {
    return false;
  }
};

class QObserverAdmin;

namespace detail {
// The memory manager's one way to make the administrator: empty when
// `enabled` is false or hasKVO() is false, else a new administrator.
KU_API boost::shared_ptr<QObserverAdmin> QObserverAdmin_api_init(bool enabled);

// Test hook: look up the instrumentation library's entry points with
// `finder` (null restores the default), so the administrator can be driven
// by a stand-in library. Set it before the first look-up of the process.
using instrumentation_finder = void* (*)(char const* name);
KU_API void set_instrumentation_finder_(instrumentation_finder finder);
}  // namespace detail

class KU_API QObserverAdmin : boost::noncopyable {
 public:
  using observer_set =
      std::set<obs_type, std::less<obs_type>, QObserver_bypass_allocator<obs_type>>;
  using observers_object =
      ku::util::hazard_managed_object<observer_set, QObserver_bypass_allocator<observer_set>>;

  // Requires the library (hasKVO(); else std::logic_error). Throws
  // boost::thread_resource_error
  // when its semaphore cannot be created, ku::except::bad_alloc() when the
  // records cannot be allocated; an invalid record count is fatal.
  QObserverAdmin();
  // Removes the callback and waits for deliveries still running on other
  // threads before it frees the set.
  ~QObserverAdmin();

  // Whether libqzkvo.so is loaded and is the process's malloc, and exports
  // kvo_set_event_fcnP. Settled once per process; the look-up writes its
  // trace when diagnostics_enabled().
  static bool hasKVO();
  // Whether VORTEN_KVO_DEBUG is set, whatever its value.
  static bool diagnostics_enabled();

  // VORTEN_QOBSERVE_CONCURRENT_THREADS: 0 when unset; digits only, at most
  // max_user_hp_records; anything else is fatal ("... is not a number!").
  std::size_t get_user_hp_records() const;
  static constexpr std::size_t default_hp_records = 512;
  static constexpr std::size_t max_user_hp_records = 65536;

  // connect() is called before, disconnect() after the lock; adding a member
  // again leaves the set unchanged (and calls connect again).
  void add(obs_type obs);
  void remove(obs_type obs);
  std::size_t size();
  void collect_stacks(std::bitset<4>& mask);

  // Delivers one event to every observer (lock-free, allocation-free).
  void dispatch(kvoEvent const& event);
  // The callback given to the library: dispatch of the live administrator.
  static void kvo_dispatch(kvoEvent const& event);

  // Fork handlers, registered once per process.
  static void suspend();
  static void resume();
  static void disable();

 private:
  friend struct QObserverAdmin_helper;
  friend class QObserverBase;
  friend KU_API void* QObserverAdmin_bypass_malloc(std::size_t);
  friend KU_API void* QObserverAdmin_bypass_calloc(std::size_t, std::size_t);
  friend KU_API void* QObserverAdmin_bypass_realloc(void*, std::size_t);
  friend KU_API void QObserverAdmin_bypass_free(void*);

  class lock_guard;

  std::unique_ptr<observers_object> observers_;
  std::atomic<bool> events_missed;
  std::uint64_t user_hp_records;
  void (*set_event_fcn)(kvoEventCallback);
  void (*collect_stacks_fcn)(std::bitset<4>&);
  semaphore_t lock_sem;
  void* (*malloc_fcn)(std::size_t);
  void* (*calloc_fcn)(std::size_t, std::size_t);
  void* (*realloc_fcn)(void*, std::size_t);
  void (*free_fcn)(void*);
  bool delivering_ = false;  // the callback is installed; under lock_sem
  pid_t owner_pid_;          // a forked child's copy is never used nor freed

  static std::atomic<QObserverAdmin*> instance;
};

// Adds and removes observers at the live administrator; false (and nothing
// done) when there is none.
struct KU_API QObserverAdmin_helper {
  static bool add(obs_type obs);
  static bool remove(obs_type obs);
};

}  // namespace mem
}  // namespace ku

#endif

#include "ku/state/this_thread_context.hpp"

#include "ku/except/make_exception.hpp"
#include "ku/util/detail/once_storage.hpp"
#include "ku/util/scope_guard.hpp"
#include "state/fatal.hpp"

#include <boost/thread/thread.hpp>
#include <boost/thread/tss.hpp>
#include <tbb/concurrent_hash_map.h>

#include <cstdint>

namespace ku {
namespace state {

// Mirrors the registry's slot for get(). Written only by the thread it
// belongs to and always together with the slot, so it holds exactly what the
// slot holds. Eight bytes of static TLS.
__attribute__((tls_model("initial-exec"))) __thread thread_context* detail::current_thread_context =
    nullptr;

void detail::throw_no_current_thread_context() {
  throw except::MakeException(no_current_thread_context());
}

namespace {

constexpr const char* source_path = "state/this_thread_context";

// Which thread context is current for which thread.
//
// Invariant: a thread's slot holds tc exactly when map_ maps tc to that
// thread's id. set inserts into map_ before it fills the slot and undoes the
// insertion when filling fails; the slot's cleanup (on reset and at thread
// exit, on the owning thread) takes the entry out.
class this_thread_context_impl {
 public:
  // Built once, never destroyed: the slot's cleanup runs at the exit of
  // threads that may outlive static destruction.
  static this_thread_context_impl& instance() {
    return registry_.get([](void* where) { ::new (where) this_thread_context_impl; });
  }

  void set(thread_context* tc) {
    if (tc == nullptr) {
      KU_STATE_FATAL("tc", source_path);
      return;
    }
    if (slot_.get() != nullptr) throw except::MakeException(has_current_thread_context());
    map_type::accessor acc;
    // The accessor keeps the new entry write-locked until the slot is set,
    // so contains() for tc waits for the whole of set.
    if (!map_.insert(acc, tc)) throw except::MakeException(another_threads_context());
    acc->second = boost::this_thread::get_id();
    util::scope_guard undo([this, &acc] { map_.erase(acc); });
    slot_.reset(tc);
    detail::current_thread_context = tc;
    undo.dismiss();
  }

  void remove(thread_context* tc) {
    if (tc == nullptr) {
      KU_STATE_FATAL("tc", source_path);
      return;
    }
    map_type::accessor acc;
    if (!map_.find(acc, tc)) {
      KU_STATE_FATAL("map_.find(acc,tc)", source_path);
      return;  // no entry to touch
    }
    if (acc->second != boost::this_thread::get_id()) {
      KU_STATE_FATAL("acc->second == boost::this_thread::get_id()", source_path);
      return;  // the entry is another thread's: leave it
    }
    if (!map_.erase(acc)) KU_STATE_FATAL("map_.erase(acc)", source_path);
  }

  void clear() {
    if (slot_.get() != nullptr) slot_.reset();  // runs cleanup on the old value
  }

  bool contains(thread_context const* tc) const {
    if (tc == nullptr) {
      KU_STATE_FATAL("tc", source_path);
      return false;
    }
    map_type::const_accessor acc;
    return map_.find(acc, tc);
  }

 private:
  struct hash_compare {
    std::size_t hash(thread_context const* tc) const {
      return reinterpret_cast<std::uintptr_t>(tc) >> 3;
    }
    bool equal(thread_context const* a, thread_context const* b) const { return a == b; }
  };
  using map_type = tbb::concurrent_hash_map<thread_context const*, boost::thread::id, hash_compare>;

  this_thread_context_impl() : slot_(&cleanup) {}

  // The slot's cleanup: never deletes (the context belongs to its handle's
  // owner), only unregisters.
  static void cleanup(thread_context* tc) {
    if (tc == nullptr) return;
    detail::current_thread_context = nullptr;
    detail::unregister_current(tc);
  }

  static util::detail::once_storage<this_thread_context_impl> registry_;

  map_type map_;
  boost::thread_specific_ptr<thread_context> slot_;
};

KU_CONSTINIT util::detail::once_storage<this_thread_context_impl>
    this_thread_context_impl::registry_;

}  // namespace

void detail::register_current(thread_context* tc) { this_thread_context_impl::instance().set(tc); }

void detail::unregister_current(thread_context* tc) {
  this_thread_context_impl::instance().remove(tc);
}

bool detail::is_registered(thread_context const* tc) {
  return this_thread_context_impl::instance().contains(tc);
}

this_thread_context::this_thread_context(thread_context& tc) { detail::register_current(&tc); }

this_thread_context::~this_thread_context() {
  try {
    reset();
  } catch (...) {
  }
}

void this_thread_context::reset() { this_thread_context_impl::instance().clear(); }

bool this_thread_context::is_current_for_any_thread(thread_context const& tc) {
  return detail::is_registered(&tc);
}

}  // namespace state
}  // namespace ku

// The context object behind each handle, one class per scope.
//
// Locking follows creation_gate.hpp; the fast path of lookup is
// lookup_cache.hpp.
#ifndef KU_SRC_STATE_CONTEXT_HPP
#define KU_SRC_STATE_CONTEXT_HPP

#include "ku/except/make_exception.hpp"
#include "ku/state/errors.hpp"
#include "ku/state/key.hpp"
#include "state/creation_gate.hpp"
#include "state/fatal.hpp"
#include "state/instance_manager.hpp"
#include "state/lookup_cache.hpp"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace ku {
namespace state {
namespace detail {

constexpr scope shallower(scope s) { return s == PROCESS ? PROCESS : static_cast<scope>(s - 1); }
constexpr scope deeper(scope s) { return s == THREAD ? THREAD : static_cast<scope>(s + 1); }

template <scope S>
class context {
 public:
  using parent_type = std::conditional_t<S == PROCESS, void, context<shallower(S)>>;
  using child_type = std::conditional_t<S == THREAD, void, context<deeper(S)>>;
  // A creation in a thread context may look up other THREAD keys of that
  // context (through this_thread_context::get(), say): its lock is taken
  // again by the same thread. Process and session creators must not look up
  // keys of their own context.
  using mutex_type = std::conditional_t<S == THREAD, boost::recursive_mutex, boost::mutex>;

  explicit context(parent_type* parent) : parent_(parent), serial_(lookup_cache::next_serial()) {}
  ~context();
  context(context const&) = delete;
  context& operator=(context const&) = delete;

  void* lookup(key const& k);

  // Makes a child and lists it here.
  template <scope C = S, class = std::enable_if_t<C != THREAD>>
  std::unique_ptr<child_type> create_child() {
    auto child = std::make_unique<child_type>(this);
    creation_gate::shared_hold hold;
    boost::lock_guard<mutex_type> lock(mutex_);
    children_.push_back(child.get());
    child_count_.store(children_.size(), std::memory_order_relaxed);
    return child;
  }

  // Called by a dying child; the gate is already held shared.
  void remove_child(void* child) {
    boost::lock_guard<mutex_type> lock(mutex_);
    children_.remove(static_cast<child_type*>(child));
    child_count_.store(children_.size(), std::memory_order_relaxed);
  }

  // erase runs on roots only; depends_on and extract_key are its visits and
  // need the gate held exclusively.
  std::size_t erase(key const& k);
  bool depends_on(key const& k) const;
  std::size_t extract_key(key const& k, instance_manager::owner_list& doomed);

  std::ostream& format(std::ostream& out) const;

  // True while this thread runs a creation in this context (a creator, or
  // the resolution of its dependencies): the context is then locked by this
  // very thread, and a look-up of a missing key of this scope here would wait
  // for itself.
  bool creating_on_this_thread() const noexcept {
    return creating_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  // Marks this thread as the one creating in the context for its lifetime.
  // Only the thread holding the mutex writes the mark, so a thread reading
  // its own id there is that thread.
  class creating_mark {
   public:
    explicit creating_mark(std::atomic<std::thread::id>& mark) noexcept
        : mark_(mark),
          outer_(mark.exchange(std::this_thread::get_id(), std::memory_order_relaxed)) {}
    ~creating_mark() { mark_.store(outer_, std::memory_order_relaxed); }
    creating_mark(creating_mark const&) = delete;
    creating_mark& operator=(creating_mark const&) = delete;

   private:
    std::atomic<std::thread::id>& mark_;
    std::thread::id const outer_;
  };

  // The find-or-create behind the cache; kept out of line so that a cache
  // hit costs only a few instructions.
  __attribute__((noinline)) void* lookup_locked(key const& k, std::uint64_t generation);

  // Resolver of creations: called with mutex_ held, for dependencies, which
  // are never deeper than the key being created.
  void* lookup_nolock(key const& k);

  parent_type* const parent_;
  mutex_type mutex_;
  std::list<child_type*> children_;
  std::atomic<std::size_t> child_count_{0};
  instance_manager instances_;
  std::uint64_t const serial_;
  std::atomic<std::thread::id> creating_thread_{};
};

template <scope S>
context<S>::~context() {
  bool orphans_children = false;
  try {
    creation_gate::shared_hold hold;
    {
      instance_manager dying;
      {
        boost::lock_guard<mutex_type> lock(mutex_);
        orphans_children = !children_.empty();
        instances_.swap(dying);
      }
    }  // the instances are destroyed here, newest first, before we leave the list
    if constexpr (S != PROCESS) parent_->remove_child(this);
  } catch (...) {
    // Swallowing this would leave a dangling child in the parent's list.
    KU_STATE_FATAL("context could not be taken out of its parent's list", "state/contexts");
  }
  // The children would go on using this context as their parent.
  if (orphans_children) {
    KU_STATE_FATAL("context destroyed while contexts made from it still exist", "state/contexts");
  }
}

template <scope S>
void* context<S>::lookup(key const& k) {
  if (k.scope() != S) {
    if constexpr (S != PROCESS) {
      if (k.scope() < S) return parent_->lookup(k);
    }
    throw except::MakeException(std::invalid_argument("key scope is too deep for context"));
  }
  // Read before the locked look-up: an erase after this point makes the
  // entry stored below stale.
  std::uint64_t const generation = lookup_cache::generation();
  if (void* cached = lookup_cache::find(serial_, k.id(), generation)) return cached;
  return lookup_locked(k, generation);
}

template <scope S>
void* context<S>::lookup_locked(key const& k, std::uint64_t generation) {
  void* instance;
  {
    creation_gate::shared_hold hold;
    boost::lock_guard<mutex_type> lock(mutex_);
    instance = instances_.find(k);
    if (instance == nullptr) {
      creating_mark const marked(creating_thread_);
      instance =
          instances_.create(k, [this](key const& dependency) { return lookup_nolock(dependency); });
    }
  }
  lookup_cache::store(serial_, k.id(), instance, generation);
  return instance;
}

template <scope S>
void* context<S>::lookup_nolock(key const& k) {
  if constexpr (S != PROCESS) {
    if (k.scope() < S) return parent_->lookup(k);
  }
  if (void* instance = instances_.find(k)) return instance;
  return instances_.create(k, [this](key const& dependency) { return lookup_nolock(dependency); });
}

template <scope S>
std::size_t context<S>::erase(key const& k) {
  creation_gate::exclusive_hold hold;
  if (depends_on(k)) throw erase_error();
  lookup_cache::invalidate_all();
  instance_manager::owner_list doomed;
  std::size_t const removed = extract_key(k, doomed);
  // The deleters run once every context has let go of its instances, with
  // the gate still held: nobody sees a half-erased key.
  if (std::exception_ptr error = instance_manager::release(doomed)) std::rethrow_exception(error);
  return removed;
}

template <scope S>
bool context<S>::depends_on(key const& k) const {
  // A key can only be a dependency of keys of its own or a deeper scope.
  if (k.scope() <= S && instances_.has_dependent(k)) return true;
  if constexpr (S != THREAD) {
    for (child_type const* child : children_) {
      if (child->depends_on(k)) return true;
    }
  }
  return false;
}

template <scope S>
std::size_t context<S>::extract_key(key const& k, instance_manager::owner_list& doomed) {
  if (k.scope() == S) return instances_.extract(k, doomed);
  std::size_t removed = 0;
  if constexpr (S != THREAD) {
    for (child_type* child : children_) removed += child->extract_key(k, doomed);
  }
  return removed;
}

template <scope S>
std::ostream& context<S>::format(std::ostream& out) const {
  out << "  ADDRESS:                   " << static_cast<const void*>(this) << std::endl;
  out << "  SCOPE:                     " << S << std::endl;
  out << "  PARENT CONTEXT ADDRESS:    " << static_cast<const void*>(parent_) << std::endl;
  out << "  NUMBER OF CHILDREN:        " << child_count_.load(std::memory_order_relaxed)
      << std::endl;
  out << "  NUMBER OF STATE INSTANCES: " << instances_.size() << std::endl;
  return out;
}

}  // namespace detail
}  // namespace state
}  // namespace ku

#endif

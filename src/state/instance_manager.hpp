// The instances that one context owns.
//
// Each instance sits in a list under a shared owner whose deleter is the
// key's deleter, newest at the front, and in a map from its key to the
// instance. Dependencies of the same context are created before the
// instance that needs them, so they stand behind it in the list and
// destruction from the front runs dependants first.
//
// No lock of its own: its context serialises every call (see creation_gate).
//
// Deleters run inside the shared owners' disposal, which must not throw. The
// key's deleter is therefore wrapped: an exception it throws is parked on the
// calling thread and collected right after the owner is dropped, then
// rethrown (extract/release callers) or reported as fatal (destruction).
#ifndef KU_SRC_STATE_INSTANCE_MANAGER_HPP
#define KU_SRC_STATE_INSTANCE_MANAGER_HPP

#include "ku/state/key.hpp"

#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <list>
#include <vector>

namespace ku {
namespace state {
namespace detail {

class instance_manager {
 public:
  using owner_list = std::list<boost::shared_ptr<void>>;

  instance_manager() = default;
  instance_manager(instance_manager const&) = delete;
  instance_manager& operator=(instance_manager const&) = delete;
  // Destroys the instances newest first; a deleter that throws is fatal.
  ~instance_manager();

  // The key's instance, or nullptr.
  void* find(key const& k) const;

  // Creates k's instance; k must have none here. resolve(dependency) returns
  // each dependency's instance, creating it where needed. Instances created
  // while resolving stay when a later step fails; k itself leaves nothing
  // behind when its creator throws or returns nullptr.
  template <class Resolver>
  void* create(key const& k, Resolver&& resolve) {
    std::vector<void*> arguments(k.dependencies().size(), nullptr);
    for (std::size_t i = 0; i < arguments.size(); ++i) arguments[i] = resolve(k.dependencies()[i]);
    return adopt(k, invoke(k.creator(), arguments));
  }

  // Calls creator with arguments.size() (0 to 9) void* arguments.
  static void* invoke(const void* creator, std::vector<void*> const& arguments);

  // Takes k's instance out of this manager without destroying it: its owner
  // moves to the end of doomed. Returns 1, or 0 when k has no instance here.
  std::size_t extract(key const& k, owner_list& doomed);

  // Drops the owners front to back; returns the first exception a deleter
  // threw (the later deleters still run).
  static std::exception_ptr release(owner_list& owners) noexcept;

  // Whether some instance here was made with k among its direct dependencies.
  bool has_dependent(key const& k) const;

  // Number of instances; safe to read without the context's lock.
  std::size_t size() const noexcept { return count_.load(std::memory_order_relaxed); }

  void swap(instance_manager& other) noexcept;

 private:
  void* adopt(key const& k, void* instance);
  void update_count() noexcept { count_.store(instances_.size(), std::memory_order_relaxed); }

  owner_list instances_;
  boost::unordered_map<key, void*> map_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace detail
}  // namespace state
}  // namespace ku

#endif

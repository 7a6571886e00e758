#include "state/instance_manager.hpp"

#include "ku/except/make_exception.hpp"
#include "ku/state/errors.hpp"
#include "state/fatal.hpp"

#include <algorithm>
#include <utility>

namespace ku {
namespace state {
namespace detail {
namespace {

// The exception of the last deleter that threw on this thread and has not
// been collected yet. Every place that drops an owner collects it at once,
// so it is empty whenever a drop begins, nested drops included.
thread_local std::exception_ptr parked_deleter_error;

std::exception_ptr collect_deleter_error() noexcept {
  return std::exchange(parked_deleter_error, nullptr);
}

struct deleter_shim {
  void (*deleter)(void*);

  void operator()(void* instance) const noexcept {
    try {
      deleter(instance);
    } catch (...) {
      if (!parked_deleter_error) parked_deleter_error = std::current_exception();
    }
  }
};

using creator0 = void* (*)();
using creator1 = void* (*)(void*);
using creator2 = void* (*)(void*, void*);
using creator3 = void* (*)(void*, void*, void*);
using creator4 = void* (*)(void*, void*, void*, void*);
using creator5 = void* (*)(void*, void*, void*, void*, void*);
using creator6 = void* (*)(void*, void*, void*, void*, void*, void*);
using creator7 = void* (*)(void*, void*, void*, void*, void*, void*, void*);
using creator8 = void* (*)(void*, void*, void*, void*, void*, void*, void*, void*);
using creator9 = void* (*)(void*, void*, void*, void*, void*, void*, void*, void*, void*);

template <class F>
F as(const void* creator) {
  return reinterpret_cast<F>(const_cast<void*>(creator));
}

}  // namespace

instance_manager::~instance_manager() {
  // Nothing may look an instance up while it is destroyed: drop the map first
  // so that no entry ever points at a destroyed instance.
  map_.clear();
  while (!instances_.empty()) {
    instances_.pop_front();
    update_count();
    if (collect_deleter_error()) KU_STATE_FATAL("deleter threw exception", "state/contexts");
  }
}

void* instance_manager::find(key const& k) const {
  auto it = map_.find(k);
  return it == map_.end() ? nullptr : it->second;
}

void* instance_manager::invoke(const void* creator, std::vector<void*> const& a) {
  switch (a.size()) {
    case 0: return as<creator0>(creator)();
    case 1: return as<creator1>(creator)(a[0]);
    case 2: return as<creator2>(creator)(a[0], a[1]);
    case 3: return as<creator3>(creator)(a[0], a[1], a[2]);
    case 4: return as<creator4>(creator)(a[0], a[1], a[2], a[3]);
    case 5: return as<creator5>(creator)(a[0], a[1], a[2], a[3], a[4]);
    case 6: return as<creator6>(creator)(a[0], a[1], a[2], a[3], a[4], a[5]);
    case 7: return as<creator7>(creator)(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    case 8: return as<creator8>(creator)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    case 9: return as<creator9>(creator)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
  }
  // Keys never carry more than nine dependencies; nullptr is then reported
  // as a failed creation.
  KU_STATE_FATAL("unexpected number of dependencies", "state/contexts");
  return nullptr;
}

void* instance_manager::adopt(key const& k, void* instance) {
  boost::shared_ptr<void> owner;
  try {
    // When the owner's bookkeeping cannot be allocated the deleter runs on
    // the instance and std::bad_alloc passes on.
    owner.reset(instance, deleter_shim{reinterpret_cast<void (*)(void*)>(k.deleter())});
  } catch (...) {
    collect_deleter_error();
    throw;
  }
  if (instance == nullptr) {
    owner.reset();  // the deleter sees the null pointer once
    collect_deleter_error();
    throw except::MakeException(create_function_error());
  }
  bool listed = false;
  try {
    instances_.push_front(owner);
    listed = true;
    map_.emplace(k, instance);
  } catch (...) {
    // Roll back to the state before the creator ran; dropping the last owner
    // destroys the instance.
    if (listed) instances_.pop_front();
    owner.reset();
    collect_deleter_error();
    throw;
  }
  update_count();
  return instance;
}

std::size_t instance_manager::extract(key const& k, owner_list& doomed) {
  auto it = map_.find(k);
  if (it == map_.end()) return 0;
  void* const instance = it->second;
  map_.erase(it);
  for (auto entry = instances_.begin(); entry != instances_.end();) {
    auto next = std::next(entry);
    if (entry->get() == instance) doomed.splice(doomed.end(), instances_, entry);
    entry = next;
  }
  update_count();
  return 1;
}

std::exception_ptr instance_manager::release(owner_list& owners) noexcept {
  std::exception_ptr first;
  while (!owners.empty()) {
    owners.pop_front();
    std::exception_ptr error = collect_deleter_error();
    if (error && !first) first = std::move(error);
  }
  return first;
}

bool instance_manager::has_dependent(key const& k) const {
  return std::any_of(map_.begin(), map_.end(), [&k](auto const& entry) {
    auto const& deps = entry.first.dependencies();
    return std::find(deps.begin(), deps.end(), k) != deps.end();
  });
}

void instance_manager::swap(instance_manager& other) noexcept {
  instances_.swap(other.instances_);
  map_.swap(other.map_);
  update_count();
  other.update_count();
}

}  // namespace detail
}  // namespace state
}  // namespace ku

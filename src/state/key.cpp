#include "ku/state/key.hpp"

#include "ku/except/make_exception.hpp"

#include <atomic>
#include <ostream>
#include <stdexcept>

namespace ku {
namespace state {
namespace {

// The key identifier counter: constant-initialised to 0 before any code runs,
// so no once-flag is needed before its first increment; never reset.
std::atomic<std::uint64_t> key_id_counter{0};

[[noreturn]] void reject(const char* message) {
  throw except::MakeException(std::invalid_argument(message));
}

}  // namespace

std::ostream& operator<<(std::ostream& out, scope s) {
  switch (s) {
    case PROCESS: return out << "PROCESS";
    case SESSION: return out << "SESSION";
    case THREAD: return out << "THREAD";
  }
  return out << "UNKNOWN(" << static_cast<std::int32_t>(s) << ")";
}

key::key(state::scope s, void* creator, void* deleter, std::vector<key> const& dependencies)
    : id_(key_id_counter.fetch_add(1, std::memory_order_relaxed) + 1),
      scope_(s),
      dependencies_(dependencies),
      creator_(creator),
      deleter_(deleter) {
  // The order of the checks decides which message a key with several faults
  // gets; callers match on it.
  if (static_cast<std::uint32_t>(s) > static_cast<std::uint32_t>(THREAD))
    reject("invalid key scope");
  if (dependencies_.size() > max_dependencies) reject("too many dependencies");
  for (key const& d : dependencies_) {
    if (static_cast<std::int32_t>(d.scope_) > static_cast<std::int32_t>(s)) {
      reject("dependency scope is too deep");
    }
  }
  for (std::size_t i = 0; i < dependencies_.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (dependencies_[i] == dependencies_[j]) reject("one or more duplicate dependencies");
    }
  }
  if (creator_ == nullptr) reject("empty creator function");
  if (deleter_ == nullptr) reject("empty deleter function");
}

void key::swap(key& other) noexcept {
  using std::swap;
  swap(id_, other.id_);
  swap(scope_, other.scope_);
  dependencies_.swap(other.dependencies_);
  swap(creator_, other.creator_);
  swap(deleter_, other.deleter_);
}

std::ostream& key::format(std::ostream& out) const {
  out << "  ID:           " << id_ << std::endl;
  out << "  SCOPE:        " << scope_ << std::endl;
  out << "  DEPENDENCIES: " << dependencies_.size() << std::endl;
  out << "  CREATOR:      " << static_cast<const void*>(creator_) << std::endl;
  out << "  DELETER:      " << static_cast<const void*>(deleter_) << std::endl;
  return out;
}

}  // namespace state
}  // namespace ku

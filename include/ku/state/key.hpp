// State keys: what a context needs to know to create one kind of instance.
//
// A key fixes the scope of its instance, the keys of the instances it is built
// from, and the two functions that create and destroy it. Keys are values;
// copies share the identifier that the constructor draws from one
// process-wide counter, and equality and hashing look at that identifier
// alone, so two keys built from the same arguments are different keys.
//
// Every argument check happens in the constructor: the contexts rely on each
// key they see being well formed.
//
//   void* make_pool(void* config);          // one void* per dependency
//   void drop_pool(void* pool);             // must accept nullptr
//   ku::state::key pool_key(ku::state::SESSION, ku::util::type_erase(&make_pool),
//                           ku::util::type_erase(&drop_pool), {config_key});
#ifndef KU_STATE_KEY_HPP
#define KU_STATE_KEY_HPP

#include "ku/config.hpp"
#include "ku/state/scope.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <vector>

namespace ku {
namespace state {

class KU_API key {
 public:
  // At most this many dependencies; the creator takes one argument for each.
  static constexpr std::size_t max_dependencies = 9;

  // creator: a function of one void* per dependency, in list order, returning
  // the new instance (nullptr is reported as an error by the contexts).
  // deleter: a function of one void* returning nothing; called with nullptr
  // when a creation is abandoned.
  // Throws std::invalid_argument (as an internal exception of the library)
  // for a bad scope, more than nine dependencies, a dependency of a deeper
  // scope, a dependency listed twice, or a null creator or deleter. The
  // identifier is drawn before the checks, so a failed construction uses one.
  key(state::scope s, void* creator, void* deleter, std::vector<key> const& dependencies = {});

  std::uint64_t id() const noexcept { return id_; }
  state::scope scope() const noexcept { return scope_; }
  std::vector<key> const& dependencies() const noexcept { return dependencies_; }
  void* creator() const noexcept { return creator_; }
  void* deleter() const noexcept { return deleter_; }

  // Exchanges all fields, the identifiers included.
  void swap(key& other) noexcept;

  // Five label lines: ID, SCOPE, DEPENDENCIES (their number), CREATOR, DELETER.
  std::ostream& format(std::ostream& out) const;

  friend bool operator==(key const& a, key const& b) noexcept { return a.id_ == b.id_; }
  friend bool operator!=(key const& a, key const& b) noexcept { return a.id_ != b.id_; }

 private:
  std::uint64_t id_;
  state::scope scope_;
  std::vector<key> dependencies_;
  void* creator_;
  void* deleter_;
};

inline void swap(key& a, key& b) noexcept { a.swap(b); }

// boost::hash<key> finds this by argument-dependent lookup.
inline std::size_t hash_value(key const& k) noexcept { return k.id(); }

}  // namespace state
}  // namespace ku

template <>
struct std::hash<ku::state::key> {
  std::size_t operator()(ku::state::key const& k) const noexcept {
    return ku::state::hash_value(k);
  }
};

#endif

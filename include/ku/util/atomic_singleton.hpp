// atomic_singleton: one process-wide object, built once without a lock.
//
//   KU_CONSTINIT ku::util::atomic_singleton<darwin_error_category> category;
//   category.create();          // builds it on first call, from any thread
//   use(category.get());        // after create()
//   use(category.instance());   // both at once
//
// The object lives in zero-initialised static storage behind a state word
// (see detail/once_storage.hpp): no allocation, no lock, no dynamic
// initialiser, never destroyed. Once built, create() costs one load.
// Placement is the construction policy: a class with
// `static void construct(void* where)` that builds one T there.
#ifndef KU_UTIL_ATOMIC_SINGLETON_HPP
#define KU_UTIL_ATOMIC_SINGLETON_HPP

#include "ku/util/detail/once_storage.hpp"

#include <new>

namespace ku {
namespace util {

// Value-initialises: a default constructor runs where T has one, a plain
// aggregate comes out zero-filled.
template <class T>
struct default_ctor_placement {
  static void construct(void* where) { ::new (where) T(); }
};

template <class T, class Placement = default_ctor_placement<T>>
class atomic_singleton {
 public:
  constexpr atomic_singleton() noexcept = default;

  // Makes sure T is built. Exactly one of any number of concurrent callers
  // builds it; the others return once it is built. If the construction
  // throws, that caller gets the exception and a later call tries again.
  void create() { storage_.get(&Placement::construct); }

  // The object; create() must have returned before.
  T& get() noexcept { return *storage_.peek(); }

  // create(), then the object.
  T& instance() { return storage_.get(&Placement::construct); }

 private:
  detail::once_storage<T> storage_;
};

}  // namespace util
}  // namespace ku

#endif

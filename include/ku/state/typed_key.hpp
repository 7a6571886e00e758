// Keys for a class type without hand-written creator and deleter.
//
//   ku::state::typed_key<registry> registry_key(ku::state::PROCESS);
//   auto& r = *static_cast<registry*>(
//       ku::state::process_context::instance().lookup(registry_key));
//
// typed_key<T> builds a key without dependencies whose creator makes a T with
// no arguments and whose deleter destroys it, both through typed_factory over
// default_factory and std::allocator. Keys whose creators take dependency
// instances are made with the plain key constructor.
#ifndef KU_STATE_TYPED_KEY_HPP
#define KU_STATE_TYPED_KEY_HPP

#include "ku/state/key.hpp"
#include "ku/util/type_erase.hpp"

#include <memory>
#include <new>

namespace ku {
namespace state {

// Construction policy: a T made with no arguments in storage from Alloc.
template <class T, class Alloc = std::allocator<T>>
struct default_factory {
  using value_type = T;
  using allocator_type = Alloc;

  static T* construct(void* storage) { return ::new (storage) T(); }
};

// Creates and destroys one T: storage from Alloc, construction by Policy.
template <class Policy, class Alloc = typename Policy::allocator_type>
struct typed_factory {
  using value_type = typename Policy::value_type;

  // Throws what the allocator or T's constructor throws; the storage is given
  // back when the constructor throws.
  static value_type* create0() {
    Alloc alloc;
    value_type* storage = std::allocator_traits<Alloc>::allocate(alloc, 1);
    try {
      return Policy::construct(storage);
    } catch (...) {
      deallocate(storage);
      throw;
    }
  }

  // Nothing for nullptr; otherwise destroys *p and gives its storage back,
  // also when the destructor throws (the exception then passes on).
  static void destroy(value_type* p) {
    if (p == nullptr) return;
    try {
      p->~value_type();
    } catch (...) {
      deallocate(p);
      throw;
    }
    deallocate(p);
  }

  static void deallocate(value_type* p) {
    Alloc alloc;
    std::allocator_traits<Alloc>::deallocate(alloc, p, 1);
  }

  // A key calls its creator as void*() and its deleter as void(void*):
  // these have exactly those types, so no function is called through a
  // pointer of another type.
  static void* create0_erased() { return create0(); }
  static void destroy_erased(void* p) { destroy(static_cast<value_type*>(p)); }
};

template <class T>
class typed_key : public key {
 public:
  using factory = typed_factory<default_factory<T, std::allocator<T>>, std::allocator<T>>;

  explicit typed_key(state::scope s)
      : key(s, util::type_erase(&factory::create0_erased),
            util::type_erase(&factory::destroy_erased), {}) {}
};

}  // namespace state
}  // namespace ku

#endif

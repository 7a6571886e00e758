// type_erase: a typed creator or deleter function as the untyped pointer a
// state key stores, and back.
//
//   void* p = ku::util::type_erase(&make_admin);          // admin* (*)()
//   auto f = ku::util::type_unerase<admin* (*)()>(p);     // the same pointer
//
// The pointer must be turned back into exactly its own type before it is
// called.
#ifndef KU_UTIL_TYPE_ERASE_HPP
#define KU_UTIL_TYPE_ERASE_HPP

#include <type_traits>

namespace ku {
namespace util {

template <class R>
void* type_erase(R (*f)()) noexcept {
  return reinterpret_cast<void*>(f);
}

template <class R, class A>
void* type_erase(R (*f)(A)) noexcept {
  return reinterpret_cast<void*>(f);
}

template <class FunctionPointer>
FunctionPointer type_unerase(void* p) noexcept {
  static_assert(std::is_pointer<FunctionPointer>::value &&
                    std::is_function<typename std::remove_pointer<FunctionPointer>::type>::value,
                "type_unerase gives back a function pointer");
  return reinterpret_cast<FunctionPointer>(p);
}

}  // namespace util
}  // namespace ku

#endif

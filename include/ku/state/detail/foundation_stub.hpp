// TEMPORARY: stands in for the foundation's MakeException, scope_guard and
// type_erase until they land; removed then.
#ifndef KU_STATE_DETAIL_FOUNDATION_STUB_HPP
#define KU_STATE_DETAIL_FOUNDATION_STUB_HPP

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace ku {
namespace except {
template <class T>
struct StubInternal : T {
  explicit StubInternal(T const& e) : T(e) {}
};
template <class T, class = std::enable_if_t<std::is_base_of<std::exception, T>::value>>
StubInternal<T> MakeException(T const& e) { return StubInternal<T>(e); }
}  // namespace except
namespace util {
class scope_guard {
 public:
  template <class F>
  explicit scope_guard(F f) : action_(std::move(f)) {}
  scope_guard(scope_guard const&) = delete;
  scope_guard& operator=(scope_guard const&) = delete;
  ~scope_guard() {
    if (action_) {
      auto a = std::move(action_);
      action_ = nullptr;
      try { a(); } catch (...) {}
    }
  }
  void dismiss() { action_ = nullptr; }
 private:
  std::function<void()> action_;
};
template <class R>
void* type_erase(R (*f)()) { return reinterpret_cast<void*>(f); }
template <class R, class A>
void* type_erase(R (*f)(A)) { return reinterpret_cast<void*>(f); }
}  // namespace util
}  // namespace ku

#endif

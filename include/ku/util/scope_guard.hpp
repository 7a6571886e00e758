// scope_guard: runs one clean-up action when a scope ends.
//
//   int fd = ::open(...);
//   ku::util::scope_guard close_fd([fd] { ::close(fd); });
//   ...                          // any exit from here closes fd
//   close_fd.dismiss();          // success: keep it open
//
// The action runs at most once: the destructor runs it unless invoke() ran
// it early or dismiss() dropped it. The action is moved out of the guard
// before it runs, so the guard is empty while it runs and an action that
// reaches its own guard finds nothing to do. The destructor drops any
// exception of the action; invoke() lets it through.
#ifndef KU_UTIL_SCOPE_GUARD_HPP
#define KU_UTIL_SCOPE_GUARD_HPP

#include <boost/function.hpp>

#include <functional>
#include <utility>

namespace ku {
namespace util {

class scope_guard {
 public:
  // Any callable with no arguments; its result is ignored. An empty
  // callable (empty boost::function or std::function, null function
  // pointer) leaves the guard disarmed.
  template <class F>
  explicit scope_guard(F f) {
    if (!is_empty(f)) action_ = std::move(f);
  }

  scope_guard(scope_guard const&) = delete;
  scope_guard& operator=(scope_guard const&) = delete;

  ~scope_guard() {
    if (action_.empty()) return;
    boost::function0<void> action(std::move(action_));
    action_.clear();
    try {
      action();
    } catch (...) {
      // A clean-up that fails while the scope is left cannot be reported.
    }
  }

  // Runs the action now; the guard stays disarmed, also when it throws.
  void invoke() {
    if (action_.empty()) return;
    boost::function0<void> action(std::move(action_));
    action_.clear();
    action();
  }

  // Drops the action without running it.
  void dismiss() noexcept { action_.clear(); }

 private:
  template <class F>
  static bool is_empty(F const&) noexcept {
    return false;
  }
  template <class R>
  static bool is_empty(std::function<R()> const& f) noexcept {
    return !f;
  }
  template <class R>
  static bool is_empty(boost::function<R()> const& f) noexcept {
    return f.empty();
  }
  template <class R>
  static bool is_empty(R (*f)()) noexcept {
    return f == nullptr;
  }

  boost::function0<void> action_;
};

}  // namespace util
}  // namespace ku

#endif

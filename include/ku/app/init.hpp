// ku::app::init: the guard that brackets a program's use of the libraries,
// and the registration of their start-up and shut-down hooks.
//
//   // In a library, typically from a static initialiser:
//   ku::app::init::connect(10, &start_pool, &stop_pool);
//
//   // In the program:
//   int main(int argc, char** argv, char** envp) {
//     ku::app::init guard(argc, argv, envp);   // runs every init hook once
//     ...
//   }                                          // the last guard runs the exit hooks
//
// Order. Init hooks run in ascending priority, hooks of one priority in the
// order they were connected, then the hooks connected without a priority in
// connection order. Exit hooks run in exactly the reverse order, so each
// library shuts down after everything initialised later and before
// everything initialised earlier.
//
// Lifecycle. The registry is idle (hooks may be connected), then init hooks
// run (state "initialising"), then it is initialised while guards are
// alive, then exit hooks run, then it is idle again and the next guard runs
// every init hook again. The first guard runs the init hooks; a guard made
// on another thread meanwhile waits until they are done; later guards only
// count. connect() outside the idle state throws too_late_exception and
// registers nothing. A throwing init hook skips the rest, leaves the
// registry idle (hooks that ran are not undone and their exit hooks do not
// run) and leaves the guard's constructor; a throwing exit hook skips the
// rest, leaves the registry idle and leaves the last guard's destructor.
//
// The registry is built on first use in constant-initialised storage and
// never destroyed: connect() works from any library's static initialiser
// and a global guard may die during static destruction.
#ifndef KU_APP_INIT_HPP
#define KU_APP_INIT_HPP

#include "ku/config.hpp"
#include "ku/except/exception.hpp"

#include <boost/function.hpp>

#include <exception>

namespace ku {
namespace app {

class KU_API init {
 public:
  // An init hook may change the count and the vector (to consume options it
  // understands); the caller of the guard's constructor sees the change.
  using init_slot = boost::function<void(int&, char const**&, char const**)>;
  using exit_slot = boost::function<void()>;

  // Thrown by connect() while hooks run or guards are alive.
  class KU_API too_late_exception
      : public except::Exception<except::IInternalException, std::exception> {
   public:
    ~too_late_exception() noexcept override;
    boost::exception_detail::clone_base const* clone() const override;
    void rethrow() const override;
  };

  // The hooks receive these very objects.
  init(int& argc, char**& argv, char** envp);
  init(int& argc, char const**& argv, char const** envp);
  // The hooks receive a count of 0 and null vectors.
  init();
  // The last guard runs the exit hooks; an exit hook's exception leaves here.
  ~init() noexcept(false);

  init(init const&) = delete;
  init& operator=(init const&) = delete;

  // Init hook behind every hook with a priority; no exit hook.
  static void connect(init_slot const& on_init);
  // Init hook at the back of its priority group; no exit hook.
  static void connect(int const& priority, init_slot const& on_init);
  // Init hook behind every hook with a priority; exit hook before every
  // other exit hook.
  static void connect(init_slot const& on_init, exit_slot const& on_exit);
  // Init hook at the back of its priority group, exit hook at the front of it.
  static void connect(int const& priority, init_slot const& on_init, exit_slot const& on_exit);
};

}  // namespace app
}  // namespace ku

#endif

// The hook registry behind ku::app::init.
//
// One registry per process, in constant-initialised storage built on first
// use and never destroyed (so connect() works from any static initialiser
// and a guard may die during static destruction). Its mutex guards the
// guard count, the state and every connection; hooks run with the mutex
// released, while the state (initialising or finishing) keeps registration
// and other guards out. Guards that arrive meanwhile wait on the condition
// variable; the wait is a Boost.Thread interruption point.
#include "ku/app/init.hpp"

// Signals2's group keys hold a boost::optional<int> that GCC 12 believes may
// be read uninitialised once ASan's instrumentation changes inlining.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "ku/except/make_exception.hpp"
#include "ku/util/detail/once_storage.hpp"

#include <boost/signals2/last_value.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>

namespace ku {
namespace app {
namespace {

namespace signals = boost::signals2;

using init_signal =
    signals::signal<void(int&, char const**&, char const**), signals::last_value<void>, int,
                    std::less<int>, init::init_slot>;
// Grouped in descending priority: the exact reverse of init_signal once
// every exit hook goes to the front of its position.
using exit_signal =
    signals::signal<void(), signals::last_value<void>, int, std::greater<int>, init::exit_slot>;

enum registry_state : std::uint32_t { idle = 0, initialising = 1, initialised = 2, finishing = 3 };

struct registry {
  boost::mutex mutex;
  boost::condition_variable changed;
  init_signal on_init;
  exit_signal on_exit;
  std::uint64_t guards = 0;  // counted guards, constructors still running included
  std::uint32_t state = idle;
  std::thread::id hook_thread;  // runs the hooks while initialising or finishing
};

KU_CONSTINIT util::detail::once_storage<registry> the_registry;

registry& get_registry() { return the_registry.get(); }

template <class Connect>
void connect_while_idle(Connect const& connect_hooks) {
  registry& r = get_registry();
  boost::lock_guard<boost::mutex> lock(r.mutex);
  if (r.state != idle) throw init::too_late_exception();
  connect_hooks(r);
}

// A pair is registered whole or not at all.
template <class ConnectInit, class ConnectExit>
void connect_pair(ConnectInit const& connect_init, ConnectExit const& connect_exit) {
  connect_while_idle([&](registry& r) {
    signals::connection const init_connection = connect_init(r);
    try {
      connect_exit(r);
    } catch (...) {
      init_connection.disconnect();
      throw;
    }
  });
}

// Ends a phase of hooks, waking every waiting guard. A failed init phase
// also gives back the guard that ran it.
void end_phase(registry& r, boost::unique_lock<boost::mutex>& lock, std::uint32_t next_state,
               bool give_back_guard = false) {
  lock.lock();
  if (give_back_guard) --r.guards;
  r.state = next_state;
  r.hook_thread = std::thread::id();
  lock.unlock();
  r.changed.notify_all();
}

void enter(int& argc, char const**& argv, char const** envp) {
  registry& r = get_registry();
  boost::unique_lock<boost::mutex> lock(r.mutex);
  ++r.guards;
  try {
    for (;;) {
      if (r.state == initialised) return;
      if (r.state == idle) break;
      // A hook making a guard on its own thread would wait for itself.
      if (r.hook_thread == std::this_thread::get_id())
        throw except::MakeException(std::logic_error(
            "ku::app::init: a guard made by an init or exit hook would wait for itself"));
      r.changed.wait(lock);
    }
  } catch (...) {
    --r.guards;
    throw;
  }

  r.state = initialising;
  r.hook_thread = std::this_thread::get_id();
  lock.unlock();
  try {
    r.on_init(argc, argv, envp);
  } catch (...) {
    end_phase(r, lock, idle, true);
    throw;
  }
  end_phase(r, lock, initialised);
}

}  // namespace

init::too_late_exception::~too_late_exception() noexcept = default;

boost::exception_detail::clone_base const* init::too_late_exception::clone() const {
  return new too_late_exception(*this);
}

void init::too_late_exception::rethrow() const { throw *this; }

init::init(int& argc, char**& argv, char** envp)
    : init(argc, const_cast<char const**&>(argv), const_cast<char const**>(envp)) {}

init::init(int& argc, char const**& argv, char const** envp) { enter(argc, argv, envp); }

init::init() {
  int argc = 0;
  char const** argv = nullptr;
  enter(argc, argv, nullptr);
}

init::~init() noexcept(false) {
  registry& r = get_registry();
  boost::unique_lock<boost::mutex> lock(r.mutex);
  if (--r.guards > 0) return;
  r.state = finishing;
  r.hook_thread = std::this_thread::get_id();
  lock.unlock();
  try {
    r.on_exit();
  } catch (...) {
    end_phase(r, lock, idle);
    throw;
  }
  end_phase(r, lock, idle);
}

void init::connect(init_slot const& on_init) {
  connect_while_idle([&](registry& r) { r.on_init.connect(on_init, signals::at_back); });
}

void init::connect(int const& priority, init_slot const& on_init) {
  connect_while_idle([&](registry& r) { r.on_init.connect(priority, on_init, signals::at_back); });
}

void init::connect(init_slot const& on_init, exit_slot const& on_exit) {
  connect_pair([&](registry& r) { return r.on_init.connect(on_init, signals::at_back); },
               [&](registry& r) { r.on_exit.connect(on_exit, signals::at_front); });
}

void init::connect(int const& priority, init_slot const& on_init, exit_slot const& on_exit) {
  connect_pair([&](registry& r) { return r.on_init.connect(priority, on_init, signals::at_back); },
               [&](registry& r) { r.on_exit.connect(priority, on_exit, signals::at_front); });
}

}  // namespace app
}  // namespace ku

// The administrator's key, and its creation by the first logger.
#include "ku/log/admin.hpp"

#include "log/admin_registry.hpp"

#include "ku/state/contexts.hpp"
#include "ku/state/typed_key.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace ku {
namespace log {

namespace {

std::atomic<unsigned int> bring_up_limit_ms{10000};

// Ends the process, saying why, when the lookup it watches waits longer than
// the limit: the process context's mutex is then held by this very thread.
class lookup_watchdog {
 public:
  lookup_watchdog() {
    try {
      thread_ = std::thread([this] { watch(); });
    } catch (...) {
      // No thread to spare: the lookup goes on unwatched.
    }
  }
  ~lookup_watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  lookup_watchdog(lookup_watchdog const&) = delete;
  lookup_watchdog& operator=(lookup_watchdog const&) = delete;

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto const limit = std::chrono::milliseconds(bring_up_limit_ms.load());
    if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
    std::fputs(
        "ku::log: a diagnostic logger waited too long for the process context to create the "
        "logging administrator: it was constructed while the process context was locked (inside "
        "a PROCESS-scope creator or deleter), which never ends. Construct the first logger "
        "outside such code.\n",
        stderr);
    std::abort();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

state::key admin::key() {
  // Made once and kept for the process; a construction that throws is tried
  // again by the next call.
  static state::typed_key<admin> const* const the_key = new state::typed_key<admin>(state::PROCESS);
  return *the_key;
}

namespace detail {

void set_bring_up_limit_for_test(unsigned int milliseconds) { bring_up_limit_ms = milliseconds; }

void bring_up_admin() noexcept {
  if (an_admin_is_ready() || constructing_admin::on_this_thread()) return;
  try {
    state::key const k = admin::key();
    lookup_watchdog watchdog;
    state::process_context::instance().lookup(k);
  } catch (...) {
    // The logger works without an administrator; the next one tries again.
  }
}

}  // namespace detail
}  // namespace log
}  // namespace ku

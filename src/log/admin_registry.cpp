#include "log/admin_registry.hpp"

#include "ku/log/diagnostic_logger.hpp"
#include "log/admin_impl.hpp"
#include "log/fork_gate.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace ku {
namespace log {
namespace detail {

std::atomic<unsigned int> diagnostic_gate{0};

namespace {

struct registry {
  std::mutex mutex;
  std::vector<admin::admin_impl_base*> admins;
};

// Never destroyed: the exit hook and late loggers may run after static
// destructors.
registry& the_registry() {
  static registry* const r = [] {
    auto* made = new registry;
    // The mutex is taken inside core sections only, so it is free in a
    // forked child (fork_gate.hpp); the child's loggers refuse everything
    // until it sets a destination.
    ::pthread_atfork(nullptr, nullptr, [] { diagnostic_gate.store(0, std::memory_order_relaxed); });
    return made;
  }();
  return *r;
}

void publish_gate_locked(registry& r) {
  unsigned int gate = 0;
  for (auto* a : r.admins) gate |= a->gate();
  diagnostic_gate.store(gate, std::memory_order_release);
}

void drain_all() {
  core_section section;
  registry& r = the_registry();
  std::vector<admin::admin_impl_base*> admins;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    admins = r.admins;
  }
  for (auto* a : admins) a->drain_at_exit();
}

thread_local int admins_in_construction = 0;
std::atomic<int> ready_admins{0};

}  // namespace

constructing_admin::constructing_admin() noexcept { ++admins_in_construction; }
constructing_admin::~constructing_admin() { --admins_in_construction; }
bool constructing_admin::on_this_thread() noexcept { return admins_in_construction > 0; }

void register_admin(admin::admin_impl_base* a) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.admins.push_back(a);
}

void unregister_admin(admin::admin_impl_base* a) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.admins.erase(std::remove(r.admins.begin(), r.admins.end(), a), r.admins.end());
  publish_gate_locked(r);
}

void admin_ready(bool up) noexcept {
  ready_admins.fetch_add(up ? 1 : -1, std::memory_order_acq_rel);
}

bool an_admin_is_ready() noexcept { return ready_admins.load(std::memory_order_acquire) > 0; }

void publish_gate() {
  registry& r = the_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  publish_gate_locked(r);
}

void drain_at_exit_once() {
  static bool const installed = [] { return std::atexit(&drain_all) == 0; }();
  (void)installed;
}

}  // namespace detail
}  // namespace log
}  // namespace ku

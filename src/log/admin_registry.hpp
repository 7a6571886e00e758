// The live logging administrators of the process, and what the loggers'
// quick test reads.
//
// Diagnostic loggers test a record's event type against diagnostic_gate
// before they involve the logging core at all: it is the union of what the
// live administrators' filters can accept (every type when one selects
// "all"), so a record it refuses would be refused by every diagnostic sink.
// It is 0 in a forked child until the child sets its own destination.
//
// At normal process exit the file sinks of every live administrator are
// written out; the exit hook is installed with the first file sink.
#ifndef KU_LOG_ADMIN_REGISTRY_HPP
#define KU_LOG_ADMIN_REGISTRY_HPP

#include "ku/log/admin.hpp"

namespace ku {
namespace log {
namespace detail {

void register_admin(admin::admin_impl_base* a);
void unregister_admin(admin::admin_impl_base* a);

// Administrators whose construction, environment and sinks included, is
// complete: a logger made while one is still being set up waits for it.
void admin_ready(bool up) noexcept;
bool an_admin_is_ready() noexcept;

// Recomputes diagnostic_gate from the live administrators.
void publish_gate();

// Installs, once, the exit hook that drains every live administrator.
void drain_at_exit_once();

// Marks the thread that is constructing an administrator: a logger made on it
// meanwhile (from a sink's setup, say) must not look the administrator up.
class constructing_admin {
 public:
  constructing_admin() noexcept;
  ~constructing_admin();
  constructing_admin(constructing_admin const&) = delete;
  constructing_admin& operator=(constructing_admin const&) = delete;
  static bool on_this_thread() noexcept;
};

// What a new diagnostic logger does: look the administrator up, which
// creates it on the first call, unless one is alive already. Never throws.
// It waits as long as another thread holds the process context; on a thread
// that is itself inside a PROCESS-scope creation of the process context,
// where the lookup would wait for itself for ever, it ends the process with
// a message instead.
void bring_up_admin() noexcept;

}  // namespace detail
}  // namespace log
}  // namespace ku

#endif

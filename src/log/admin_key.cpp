// The administrator's key, and its creation by the first logger.
#include "ku/log/admin.hpp"
#include "ku/state/contexts.hpp"
#include "ku/state/typed_key.hpp"
#include "log/admin_registry.hpp"

#include <cstdio>
#include <cstdlib>

namespace ku {
namespace log {

state::key admin::key() {
  // Made once and kept for the process; a construction that throws is tried
  // again by the next call.
  static state::typed_key<admin> const* const the_key = new state::typed_key<admin>(state::PROCESS);
  return *the_key;
}

namespace detail {

void bring_up_admin() noexcept {
  if (an_admin_is_ready() || constructing_admin::on_this_thread()) return;
  try {
    state::key const k = admin::key();
    state::process_context& context = state::process_context::instance();
    // The one wait that never ends: this thread itself holds the process
    // context for a creation. Any other thread's creation, however slow,
    // ends, and the lookup below simply waits for it.
    if (state::detail::creating_on_this_thread(context)) {
      std::fputs(
          "ku::log: the first diagnostic logger of the process was constructed while the process "
          "context was locked by this thread (inside a PROCESS-scope creator), where the logging "
          "administrator cannot be created. Construct the first logger outside such code.\n",
          stderr);
      std::abort();
    }
    context.lookup(k);
  } catch (...) {
    // The logger works without an administrator; the next one tries again.
  }
}

}  // namespace detail
}  // namespace log
}  // namespace ku

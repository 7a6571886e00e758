#include "ku/diag/detail/terminate_state.hpp"

#include "ku/diag/stacktrace.hpp"
#include "ku/util/detail/once_storage.hpp"

#include <atomic>
#include <cstring>
#include <ostream>

namespace ku {
namespace diag {
namespace detail {
namespace {

KU_CONSTINIT util::detail::once_storage<terminate_state> the_state;

// Set from before this thread waits for the report lock until after it has
// released it. A fatal error raised on the thread in that span (an
// allocation hook or a signal handler) must not wait: the lock is not
// recursive, and a handler that interrupted the wait would queue behind the
// turn of the very thread it runs on. Initial-exec TLS: reading it never
// allocates and is async-signal-safe.
__attribute__((tls_model("initial-exec"))) __thread bool inside_report_lock = false;

}  // namespace

terminate_state::terminate_state()
    : log_buffer{}, log_stream(log_buffer, log_size - 1, std::ios_base::out), called(false) {
  std::memset(log_buffer, 0, sizeof log_buffer);
  // Reports are written in the symbolic format; allocate the format index,
  // and the log stream's slot for it (a stream allocates the slots beyond
  // its first few on their first use), now rather than on the fatal path.
  // The word itself is left at 0, symbolic.
  log_stream.iword(stack_format_index());
  // The first number written under a locale other than the classic one
  // builds that locale's numeric cache on the heap: write one now, under the
  // log's locale, so that no report does.
  char scratch[32];
  boost::interprocess::basic_obufferstream<char> warm_up(scratch, sizeof scratch);
  std::ostream& warm = warm_up;
  warm.imbue(static_cast<std::ostream&>(log_stream).getloc());
  warm << 0ul;
}

terminate_state& terminate_state::instance() { return the_state.get(); }

bool terminate_state::try_enter() noexcept {
  if (inside_report_lock) return false;
  inside_report_lock = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // marked before the wait starts
  lock.lock();
  return true;
}

void terminate_state::leave() noexcept {
  lock.unlock();
  std::atomic_signal_fence(std::memory_order_seq_cst);  // unmarked only once released
  inside_report_lock = false;
}

}  // namespace detail
}  // namespace diag
}  // namespace ku

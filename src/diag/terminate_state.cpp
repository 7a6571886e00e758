#include "terminate_state.hpp"

#include <cstring>

#include "ku/diag/stacktrace.hpp"
#include "ku/util/detail/once_storage.hpp"

namespace ku {
namespace diag {
namespace detail {
namespace {

KU_CONSTINIT util::detail::once_storage<terminate_state> the_state;

}  // namespace

terminate_state::terminate_state()
    : log_buffer{}, log_stream(log_buffer, log_size - 1, std::ios_base::out), called(false) {
  std::memset(log_buffer, 0, sizeof log_buffer);
  // Reports are written in the symbolic format; allocate the format index
  // now rather than on the fatal path.
  stack_format_index();
}

terminate_state& terminate_state::instance() { return the_state.get(); }

bool terminate_state::try_enter() noexcept {
  pthread_t const self = pthread_self();
  if (pthread_equal(owner_.load(std::memory_order_acquire), self)) return false;
  lock.lock();
  owner_.store(self, std::memory_order_release);
  return true;
}

void terminate_state::leave() noexcept {
  owner_.store(pthread_t(), std::memory_order_release);
  lock.unlock();
}

}  // namespace detail
}  // namespace diag
}  // namespace ku

#include "ku/mem/leaks_observer.hpp"

#include <pthread.h>

#include <iostream>

namespace ku {
namespace mem {

namespace leaks {

SnapshotWhileActive::~SnapshotWhileActive() noexcept = default;

boost::exception_detail::clone_base const* SnapshotWhileActive::clone() const {
  return new SnapshotWhileActive(*this);
}

void SnapshotWhileActive::rethrow() const { throw *this; }

}  // namespace leaks

namespace detail {

namespace {

char const* const error_messages[] = {
    "Realloc: Out_Of_Memory: may forget original allocation if realloc fails",
    "Failed realloc: restoring original pointer: already observed",
    "Allocation: given pointer is already observed",
    "Allocation: exception: skips given allocation",
    "LAST MESSAGE",
};

// How many leak observers record. Changed under demand_mutex, so that the
// mask the administrator last received always matches the count; read
// without it only by leaks_stack_demand_drop.
std::atomic<unsigned> recording_observers{0};

ku::diag::osx::safe_mutex& demand_mutex() {
  static ku::diag::osx::safe_mutex mutex;
  return mutex;
}

void bump_fork_generation() { leaks_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered at load, where allocating (pthread_atfork does) is safe.
__attribute__((constructor)) void register_fork_generation() {
  ::pthread_atfork(nullptr, nullptr, &bump_fork_generation);
}

}  // namespace

std::atomic<std::uint64_t> leaks_fork_generation{0};

void leaks_stack_demand(QObserverBase& self, bool recording) {
  boost::unique_lock<ku::diag::osx::safe_mutex> lock(demand_mutex());
  unsigned const now =
      recording ? recording_observers.fetch_add(1) + 1 : recording_observers.fetch_sub(1) - 1;
  if (recording ? now == 1 : now == 0) {
    std::bitset<4> mask(recording ? 7 : 0);
    self.collect_stacks(mask);
  }
}

void leaks_stack_demand_drop() noexcept { recording_observers.fetch_sub(1); }

void flush_leaks_errors(std::atomic<std::uint64_t> (&errors)[4]) {
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t const count = errors[i].exchange(0, std::memory_order_relaxed);
    if (count != 0)
      std::cerr << "QLEAKS ERR: (occured " << count << "): " << error_messages[i] << std::endl;
  }
}

template class LeaksObserver<std::allocator>;
template class LeaksObserver<QObserver_bypass_allocator>;

}  // namespace detail
}  // namespace mem
}  // namespace ku

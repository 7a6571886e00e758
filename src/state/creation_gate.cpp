#include "state/creation_gate.hpp"

#include "ku/except/make_exception.hpp"
#include "ku/util/detail/once_storage.hpp"
#include "state/fatal.hpp"

#include <shared_mutex>
#include <stdexcept>

namespace ku {
namespace state {
namespace detail {
namespace {

// Built on first use and never destroyed: contexts live until the process
// ends, and some are destroyed from other static destructors.
//
// The lock must let a reader in while the gate is held shared, also when an
// erase waits for it (glibc's reader-writer lock does by default): a creator
// may wait for another thread that needs the gate, and with a writer-first
// lock both would then wait behind the erase for ever.
KU_CONSTINIT util::detail::once_storage<std::shared_mutex> the_gate;
std::shared_mutex& gate() { return the_gate.get(); }

// How this thread holds the gate: shared holds counted, or exclusively.
struct gate_use {
  unsigned shared_depth = 0;
  bool exclusive = false;
};
thread_local gate_use this_thread_use;

}  // namespace

creation_gate::shared_hold::shared_hold() : locked_(false) {
  gate_use& use = this_thread_use;
  if (use.exclusive) return;  // erase's deleters: nobody else is inside
  if (use.shared_depth == 0) {
    gate().lock_shared();
    locked_ = true;
  }
  ++use.shared_depth;
}

creation_gate::shared_hold::~shared_hold() {
  gate_use& use = this_thread_use;
  if (use.exclusive) return;
  --use.shared_depth;
  if (locked_) gate().unlock_shared();
}

creation_gate::exclusive_hold::exclusive_hold() {
  gate_use& use = this_thread_use;
  if (use.exclusive || use.shared_depth != 0) {
    KU_STATE_FATAL("erase called by a creator or deleter of state instances", "state/contexts");
    throw except::MakeException(
        std::logic_error("erase called by a creator or deleter of state instances"));
  }
  gate().lock();
  use.exclusive = true;
}

creation_gate::exclusive_hold::~exclusive_hold() {
  this_thread_use.exclusive = false;
  gate().unlock();
}

}  // namespace detail
}  // namespace state
}  // namespace ku

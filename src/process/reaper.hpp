// The reaper of detached children: one background thread, shared by every
// detached child that still runs, waits for their ends on their pidfds and
// reaps them, so none stays a zombie. Internal to the process handle.
#ifndef KU_SRC_PROCESS_REAPER_HPP
#define KU_SRC_PROCESS_REAPER_HPP

#include "ku/sysdep/posix/process_impl.hpp"

#include <boost/shared_ptr.hpp>

namespace ku {
namespace process {
namespace detail {

// Takes over the wait for `child`, which must not have been reaped yet (the
// caller holds its handle's mutex, and its status is not final). When the
// reaper thread cannot be started (a thread limit, say), the child is kept
// all the same, and later launches and detaches reap it or start the thread.
// Throws std::bad_alloc only; the child is then not taken over.
void reap_when_ended(boost::shared_ptr<sysdep::posix::process_impl> const& child);

// Reaps the children taken over while no reaper thread could start, and
// tries to start it again. Cheap when there are none.
void reap_orphans() noexcept;

}  // namespace detail
}  // namespace process
}  // namespace ku

#endif

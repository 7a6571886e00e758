// The handle of a started child process.
//
// Constructing a `process` starts the child through the POSIX launcher; the
// handle then signals it, asks whether it ended, waits for it and reads its
// exit status, or detaches from it. Destroying the handle of a child that
// still runs detaches it, and the child is never killed by the handle going
// away. One background thread, shared by all detached children, reaps them
// as they end, so no zombie is left; where that thread cannot be started (a
// thread limit), the next launch or detach reaps them or starts it.
//
// Once the child has been reaped its pid is never signalled again, so a
// reused pid is not hit, also when `kill` or `terminate` comes from another
// thread while one thread waits: the handle's mutex is held across each
// signal and each reap. Threads that wait and ask on one handle at once
// (`join` on one, `exited` on another) all see the status.
#ifndef KU_PROCESS_PROCESS_HPP
#define KU_PROCESS_PROCESS_HPP

#include "ku/config.hpp"
#include "ku/process/command.hpp"
#include "ku/process/context.hpp"
#include "ku/process/status.hpp"

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/tuple/tuple.hpp>

namespace ku {
namespace sysdep {
namespace posix {
class process_impl;
}
}  // namespace sysdep

namespace process {

class KU_API process {
 public:
  process(command const& cmd, context const& ctx);
  explicit process(boost::tuples::tuple<command const, context const> const& args);
  explicit process(command const& cmd);
  ~process();

  process(process const&) = delete;
  process& operator=(process const&) = delete;

  int id() const;

  // SIGKILL / SIGTERM. std::logic_error when detached, process_kill_error
  // "process already exited" when the child is known to have ended,
  // boost::system::system_error "kill" when kill(2) fails.
  void kill();
  void terminate();

  // Whether the child has ended; never blocks.
  bool exited();
  // Waits for the end; the exit code, or the number of the signal that
  // ended the child.
  int exit_status();
  void join();
  // Gives the child up; a running child is reaped in the background.
  void detach();

 private:
  void signal(int number, char const* detached_text);
  // With `lock` held on entry and exit: until the status is final.
  void wait_for_end(boost::unique_lock<boost::mutex>& lock);

  boost::shared_ptr<sysdep::posix::process_impl> impl_;
  bool detached_;
  detail::status status_;
  mutable boost::mutex mutex_;
};

}  // namespace process
}  // namespace ku

#endif

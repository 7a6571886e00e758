#include "ku/process/process.hpp"

#include "ku/process/process_error.hpp"
#include "ku/sysdep/posix/process_impl.hpp"
#include "process/reaper.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/variant/get.hpp>

#include <signal.h>

#include <cerrno>
#include <stdexcept>

namespace ku {
namespace process {
namespace {

using sysdep::posix::process_impl;

char const detached_exit_info[] =
    "attempt to retrieve exit information about a process that has been detached";

int status_value(detail::status const& s) {
  if (auto const* e = boost::get<detail::exited>(&s)) return e->code;
  return boost::get<detail::signaled>(s).signal;
}

}  // namespace

process::process(command const& cmd, context const& ctx)
    : impl_(process_impl::launch(cmd, ctx)), detached_(false), status_(detail::unknown()) {
  detail::reap_orphans();
}

process::process(boost::tuples::tuple<command const, context const> const& args)
    : process(args.get<0>(), args.get<1>()) {}

process::process(command const& cmd) : process(cmd, context()) {}

process::~process() {
  try {
    detach();
  } catch (...) {
  }
}

int process::id() const { return impl_->id(); }

// The mutex is held while the child is signalled and while it is reaped, so
// a signal from one thread never reaches a pid that another thread's wait
// has already reaped and the system may have given away. A blocking wait
// therefore waits for the end outside the lock, on a watch made under it
// (which another thread's reap cannot invalidate), then reaps under it.
void process::signal(int number, char const* detached_text) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (detached_) throw std::logic_error(detached_text);
  if (detail::is_final(status_)) throw process_kill_error("process already exited");
  if (::kill(impl_->id(), number) == -1)
    throw boost::system::system_error(errno, boost::system::generic_category(), "kill");
}

void process::kill() { signal(SIGKILL, "attempt to kill to a process that has been detached"); }

void process::terminate() {
  signal(SIGTERM, "attempt to terminate to a process that has been detached");
}

void process::wait_for_end(boost::unique_lock<boost::mutex>& lock) {
  while (!detail::is_final(status_)) {
    process_impl::end_watch const watch(*impl_);
    lock.unlock();
    watch.wait();
    lock.lock();
    if (!detail::is_final(status_)) status_ = process_impl::wait(impl_, false);
  }
}

bool process::exited() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (detached_) throw std::logic_error(detached_exit_info);
  if (!detail::is_final(status_)) status_ = process_impl::wait(impl_, false);
  return detail::is_final(status_);
}

int process::exit_status() {
  boost::unique_lock<boost::mutex> lock(mutex_);
  if (detached_) throw std::logic_error(detached_exit_info);
  wait_for_end(lock);
  if (!detail::is_final(status_))
    throw std::logic_error("tried to read exit code for a process that is still running");
  return status_value(status_);
}

void process::join() {
  boost::unique_lock<boost::mutex> lock(mutex_);
  if (detached_) throw std::logic_error("attempt to join to a process that has been detached");
  wait_for_end(lock);
}

void process::detach() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (detached_) return;
  if (!detail::is_final(status_)) {
    status_ = process_impl::wait(impl_, false);
    if (!detail::is_final(status_)) detail::reap_when_ended(impl_);
  }
  // Set only once the child is reaped or has been taken over by the reaper:
  // a failure above leaves the handle able to wait for the child itself.
  detached_ = true;
}

}  // namespace process
}  // namespace ku

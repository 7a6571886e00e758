#include "ku/process/process.hpp"

#include "ku/process/process_error.hpp"
#include "ku/sysdep/posix/process_impl.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/thread.hpp>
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

// Waits for a detached child so that it does not stay a zombie. Its result
// and its errors concern nobody any more.
void reap_in_background(boost::shared_ptr<process_impl> impl) {
  try {
    process_impl::wait(impl, true);
  } catch (...) {
  }
}

}  // namespace

process::process(command const& cmd, context const& ctx)
    : impl_(process_impl::launch(cmd, ctx)), detached_(false), status_(detail::unknown()) {}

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

void process::signal(int number, char const* detached_text) {
  if (is_detached()) throw std::logic_error(detached_text);
  if (detail::is_final(get_status())) throw process_kill_error("process already exited");
  if (::kill(impl_->id(), number) == -1)
    throw boost::system::system_error(errno, boost::system::generic_category(), "kill");
}

void process::kill() { signal(SIGKILL, "attempt to kill to a process that has been detached"); }

void process::terminate() {
  signal(SIGTERM, "attempt to terminate to a process that has been detached");
}

bool process::exited() {
  if (is_detached()) throw std::logic_error(detached_exit_info);
  if (detail::is_final(get_status())) return true;
  set_status(process_impl::wait(impl_, false));
  return detail::is_final(get_status());
}

int process::exit_status() {
  if (is_detached()) throw std::logic_error(detached_exit_info);
  if (!detail::is_final(get_status())) set_status(process_impl::wait(impl_, true));
  detail::status const s = get_status();
  if (!detail::is_final(s))
    throw std::logic_error("tried to read exit code for a process that is still running");
  return status_value(s);
}

void process::join() {
  if (is_detached()) throw std::logic_error("attempt to join to a process that has been detached");
  if (detail::is_final(get_status())) return;
  set_status(process_impl::wait(impl_, true));
}

void process::detach() {
  if (is_detached()) return;
  if (!detail::is_final(get_status())) {
    set_status(process_impl::wait(impl_, false));
    if (!detail::is_final(get_status())) {
      // A small stack: the thread only waits.
      boost::thread::attributes attributes;
      attributes.set_stack_size(256 * 1024);
      boost::thread reaper(attributes, [impl = impl_] { reap_in_background(impl); });
      reaper.detach();
    }
  }
  // Set only once the child is reaped or has its reaper: a failure above
  // leaves the handle able to wait for the child itself.
  set_detached(true);
}

bool process::is_detached() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return detached_;
}

void process::set_detached(bool value) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  detached_ = value;
}

detail::status process::get_status() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return status_;
}

void process::set_status(detail::status const& value) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  status_ = value;
}

}  // namespace process
}  // namespace ku

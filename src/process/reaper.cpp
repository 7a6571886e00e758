#include "process/reaper.hpp"

#include "ku/process/status.hpp"

#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ku {
namespace process {
namespace detail {

namespace {

using sysdep::posix::process_impl;

struct adopted {
  boost::shared_ptr<process_impl> child;
  process_impl::end_watch watch;
};

// Set while adopted children wait with no thread to reap them. Read by
// every launch, so it lives outside the reaper, which only the first detach
// of a running child creates.
std::atomic<bool> orphans_waiting{false};

// The shared reaper. Its thread, once started, runs for the life of the
// process and sleeps in poll on the adopted children's pidfds and a wake-up
// descriptor. Only that thread removes children while it runs, so the
// descriptors it polls stay open; without it, the callers reap.
//
// Fork: the mutex is held across fork, so a child never inherits it locked.
// A forked child has no reaper thread, and the adopted children are not its
// own: its handler (which allocates and frees nothing) marks them to be
// dropped on the child's first use, and gives up the wake-up descriptor,
// whose file the parent's reaper still reads.
class reaper {
 public:
  // Never destroyed: its thread may outlive static destruction.
  static reaper& instance() {
    static reaper* const r = new reaper;
    return *r;
  }

  void adopt(boost::shared_ptr<process_impl> const& child) {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_inherited();
    children_.push_back(adopted{child, process_impl::end_watch(*child)});
    settle();
  }

  void reap_orphans() {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_inherited();
    settle();
  }

 private:
  reaper() {
    open_wake();
    ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
  }

  static void before_fork() { instance().mutex_.lock(); }
  static void after_fork_in_parent() { instance().mutex_.unlock(); }
  static void after_fork_in_child() {
    reaper& r = instance();
    r.inherited_ = true;
    r.thread_running_ = false;
    if (r.wake_fd_ >= 0) ::close(r.wake_fd_);
    r.wake_fd_ = -1;
    orphans_waiting = false;
    r.mutex_.unlock();
  }

  // With the mutex held, as every function below.
  void open_wake() { wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

  void drop_inherited() {
    if (!inherited_) return;
    children_.clear();
    inherited_ = false;
    open_wake();
  }

  // Hands the children to the thread, started now if need be; without one,
  // reaps those that have ended.
  void settle() {
    if (start_thread()) {
      std::uint64_t const one = 1;
      if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
        // A full counter wakes the thread as well.
      }
    } else {
      reap_ended();
    }
    orphans_waiting = !thread_running_ && !children_.empty();
  }

  bool start_thread() noexcept {
    if (thread_running_) return true;
    try {
      boost::thread::attributes attributes;
      attributes.set_stack_size(256 * 1024);  // it only waits
      boost::thread thread(attributes, [this] { run(); });
      thread.detach();
      thread_running_ = true;
    } catch (...) {
      // No thread now; the next launch or detach tries again.
    }
    return thread_running_;
  }

  // A child whose wait gives a final status, or fails for good (reaped
  // elsewhere), is done with.
  void reap_ended() {
    auto const done = [](adopted& a) {
      try {
        return is_final(process_impl::wait(a.child, false));
      } catch (boost::system::system_error const& e) {
        return e.code().value() != EINTR;
      }
    };
    children_.erase(std::remove_if(children_.begin(), children_.end(), done), children_.end());
  }

  void run() {
    std::vector<pollfd> watched;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      reap_ended();
      // Children without a pidfd (none left, or an old kernel) are looked
      // at every tick instead.
      bool tick = wake_fd_ < 0;
      try {
        watched.assign(1, pollfd{wake_fd_, POLLIN, 0});
        for (adopted const& a : children_) {
          if (a.watch.descriptor() >= 0)
            watched.push_back(pollfd{a.watch.descriptor(), POLLIN, 0});
          else
            tick = true;
        }
      } catch (std::bad_alloc const&) {
        watched.clear();
        tick = true;
      }
      lock.unlock();
      // An interruption or a failure just goes round again.
      ::poll(watched.data(), watched.size(), tick ? 100 : -1);
      std::uint64_t count;
      if (!watched.empty() && watched[0].fd >= 0 &&
          ::read(watched[0].fd, &count, sizeof count) < 0) {
        // Nothing to drain.
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::vector<adopted> children_;
  int wake_fd_ = -1;
  bool thread_running_ = false;
  bool inherited_ = false;
};

}  // namespace

void reap_when_ended(boost::shared_ptr<process_impl> const& child) {
  reaper::instance().adopt(child);
}

void reap_orphans() noexcept {
  if (!orphans_waiting.load()) return;
  try {
    reaper::instance().reap_orphans();
  } catch (...) {
    // The mutex could not be locked: the next call tries again.
  }
}

}  // namespace detail
}  // namespace process
}  // namespace ku

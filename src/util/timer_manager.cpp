// The timer service: one worker over a binary heap of pending timers.
//
// The heap is ordered by (deadline, sequence number), the number being taken
// when the timer is scheduled, so equal deadlines fire in scheduling order.
// A heap rather than an ordered map: scheduling is then an append and a
// short sift with no allocation of its own, which keeps schedule cheap with
// many timers pending.
//
// A firing pass takes only timers older than the pass: a timer scheduled
// while the pass runs (by a callback or another thread) is set aside and put
// back for the next pass, so nothing is fired before its deadline, none is
// fired twice, and none is removed without being fired.
//
// Fork: the prepare handler takes the mutex so that the child's copy of the
// heap is whole, and the child handler only releases it and marks the
// service (no allocation, nothing but async-signal-safe calls). The child's
// first schedule drops the inherited timers, renews the condition variable
// (the parent's worker may have been waiting on it) and starts a worker;
// unless the fork came from a callback, whose thread is the worker itself.
#include "ku/util/timer_manager.hpp"

#include "ku/util/detail/once_storage.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace ku::util {

timer_manager::callback::~callback() = default;
timer_manager::~timer_manager() = default;

namespace {

constexpr std::int64_t ns_per_second = 1000000000;

bool earlier(boost::xtime const& a, boost::xtime const& b) {
  return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec);
}

// Brings nsec into [0, 10^9), saturating at the ends of the seconds' range.
boost::xtime normalised(boost::xtime t) {
  std::int64_t carry = t.nsec / ns_per_second;
  std::int64_t rest = t.nsec % ns_per_second;
  if (rest < 0) {
    rest += ns_per_second;
    --carry;
  }
  using sec_t = boost::xtime::xtime_sec_t;
  if (carry > 0 && t.sec > std::numeric_limits<sec_t>::max() - carry) {
    t.sec = std::numeric_limits<sec_t>::max();
    rest = ns_per_second - 1;
  } else if (carry < 0 && t.sec < std::numeric_limits<sec_t>::min() - carry) {
    t.sec = std::numeric_limits<sec_t>::min();
    rest = 0;
  } else {
    t.sec += carry;
  }
  t.nsec = rest;
  return t;
}

boost::xtime utc_now() {
  return boost::get_xtime(boost::posix_time::microsec_clock::universal_time());
}

// The wait's end for a deadline, kept within a day of now: the time type
// cannot hold every deadline, and a worker woken early simply waits again.
boost::system_time wait_until(boost::xtime const& deadline) {
  boost::xtime const now = utc_now();
  boost::xtime limit = now;
  limit.sec += 86400;
  if (earlier(deadline, now)) return now;
  if (earlier(limit, deadline)) return limit;
  return deadline;
}

void report_throwing_callback(char const* what) {
  std::string line = "ku::util::timer_manager: a timer callback threw: ";
  line += what;
  line += '\n';
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

// A callback's exception must not end the worker (Boost.Thread would abort
// the process): it is reported and dropped.
void fire_contained(timer_manager::callback& cb) {
  try {
    cb.fire();
  } catch (abi::__forced_unwind const&) {
    throw;  // thread cancellation must unwind
  } catch (std::exception const& e) {
    report_throwing_callback(e.what());
  } catch (...) {
    report_throwing_callback("an exception not derived from std::exception");
  }
}

class timer_manager_impl;
std::atomic<timer_manager_impl*> forking_service{nullptr};

class timer_manager_impl final : public timer_manager {
 public:
  timer_manager_impl() {
    forking_service.store(this, std::memory_order_release);
    try {
      worker_ = new boost::thread(&timer_manager_impl::run, this);
    } catch (...) {
      forking_service.store(nullptr, std::memory_order_release);
      throw;
    }
  }

  // Used only when building fails after the worker started; the built
  // service is never destroyed.
  ~timer_manager_impl() override {
    if (worker_) {
      {
        boost::lock_guard<boost::mutex> lock(mutex_);
        stop_ = true;
      }
      wakeup_.notify_one();
      worker_->join();
      delete worker_;
    }
  }

  void schedule(boost::shared_ptr<callback> const& cb, boost::xtime const& deadline) override {
    // Refused here: on the worker it would be a crash far from the mistake.
    if (!cb) throw std::invalid_argument("ku::util::timer_manager::schedule: null callback");
    pending entry{normalised(deadline), 0, cb};
    std::vector<pending> inherited;  // a forked child's old timers, dropped after unlocking
    bool first;
    {
      boost::unique_lock<boost::mutex> lock(mutex_);
      if (forked_) {
        inherited.swap(timers_);
        // A pass of the parent's worker may have been setting timers aside.
        for (pending& p : set_aside_) inherited.push_back(std::move(p));
        set_aside_.clear();
        restart_worker();
      }
      // Room first, so that a failure leaves the heap as it was and the
      // worker never needs memory: during a pass any timer may move to the
      // set-aside list and all of them back to the heap, so both must hold
      // every timer, those set aside included.
      std::size_t const total = timers_.size() + set_aside_.size() + 1;
      if (timers_.capacity() < total) timers_.reserve(2 * total);
      if (set_aside_.capacity() < total) set_aside_.reserve(2 * total);
      std::uint64_t const seq = entry.seq = next_seq_;
      timers_.push_back(std::move(entry));
      ++next_seq_;
      std::push_heap(timers_.begin(), timers_.end(), later);
      first = timers_.front().seq == seq;
    }
    if (first) wakeup_.notify_one();
  }

  void second_operation() override {}

  void before_fork() noexcept { pthread_mutex_lock(mutex_.native_handle()); }
  void after_fork_in_parent() noexcept { pthread_mutex_unlock(mutex_.native_handle()); }
  // A callback that forks leaves the worker itself running in the child: it
  // carries on there with the pending timers, as any forking thread carries
  // on with its own work.
  void after_fork_in_child() noexcept {
    forked_ = !pthread_equal(pthread_self(), worker_id_);
    pthread_mutex_unlock(mutex_.native_handle());
  }

 private:
  struct pending {
    boost::xtime deadline;
    std::uint64_t seq;
    boost::shared_ptr<callback> cb;
  };
  // The heap's order: its front is the earliest deadline, first scheduled.
  static bool later(pending const& a, pending const& b) {
    if (earlier(b.deadline, a.deadline)) return true;
    if (earlier(a.deadline, b.deadline)) return false;
    return a.seq > b.seq;
  }

  pending pop_front() {
    std::pop_heap(timers_.begin(), timers_.end(), later);
    pending p = std::move(timers_.back());
    timers_.pop_back();
    return p;
  }

  void run() {
    boost::unique_lock<boost::mutex> lock(mutex_);
    worker_id_ = pthread_self();
    while (!stop_) {
      if (timers_.empty())
        wakeup_.wait(lock);
      else
        wakeup_.timed_wait(lock, wait_until(timers_.front().deadline));
      while (!stop_ && fire_due(lock)) {
      }
    }
  }

  // One pass: fires, in order, the timers due now that were pending when the
  // pass began. True when it fired any.
  bool fire_due(boost::unique_lock<boost::mutex>& lock) {
    boost::xtime const now = utc_now();
    std::uint64_t const pass = next_seq_;
    bool fired = false;
    while (!timers_.empty() && !earlier(now, timers_.front().deadline)) {
      if (timers_.front().seq >= pass) {
        set_aside_.push_back(pop_front());
        continue;
      }
      boost::shared_ptr<callback> cb = pop_front().cb;
      fired = true;
      lock.unlock();
      fire_contained(*cb);
      cb.reset();  // its destructor may schedule too
      lock.lock();
    }
    for (pending& p : set_aside_) {
      timers_.push_back(std::move(p));
      std::push_heap(timers_.begin(), timers_.end(), later);
    }
    set_aside_.clear();
    return fired;
  }

  // In a forked child, under the mutex: the parent's worker does not exist
  // here, and its condition variable may name it as a waiter.
  void restart_worker() {
    new (&wakeup_) boost::condition_variable();
    boost::thread* worker = new boost::thread(&timer_manager_impl::run, this);
    inherited_worker_ = worker_;  // the parent's; kept, as it cannot be joined
    worker_ = worker;
    forked_ = false;
  }

  bool stop_ = false;
  std::vector<pending> timers_;  // a heap under `later`
  boost::mutex mutex_;
  boost::condition_variable wakeup_;
  boost::thread* worker_ = nullptr;
  std::uint64_t next_seq_ = 0;
  bool forked_ = false;
  pthread_t worker_id_{};
  boost::thread* inherited_worker_ = nullptr;
  std::vector<pending> set_aside_;  // the worker's; schedule keeps room in both for every timer
};

void prepare_fork() {
  if (auto* s = forking_service.load(std::memory_order_acquire)) s->before_fork();
}
void parent_after_fork() {
  if (auto* s = forking_service.load(std::memory_order_acquire)) s->after_fork_in_parent();
}
void child_after_fork() {
  if (auto* s = forking_service.load(std::memory_order_acquire)) s->after_fork_in_child();
}

void register_fork_handlers() {
  static bool registered = false;  // builds are serialised; a retried one registers once
  if (registered) return;
  if (int err = pthread_atfork(&prepare_fork, &parent_after_fork, &child_after_fork))
    throw boost::thread_resource_error(err, "pthread_atfork");
  registered = true;
}

KU_CONSTINIT detail::once_storage<timer_manager_impl> the_service;

}  // namespace

timer_manager& timer_manager::instance() {
  return the_service.get([](void* where) {
    register_fork_handlers();
    ::new (where) timer_manager_impl();
  });
}

}  // namespace ku::util

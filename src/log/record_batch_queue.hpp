// The queueing strategy of the log file sinks: an unbounded FIFO of records
// that the feeding thread takes a whole batch at a time, and that tells the
// sink each time it has run empty, before the thread waits for more.
//
//   class my_sink : public asynchronous_sink<backend, record_batch_queue<my_sink>> {
//    public:
//     explicit my_sink(...) : asynchronous_sink(...) { sink_constructed(); }
//     ~my_sink() { stop(); }
//    private:
//     friend class record_batch_queue<my_sink>;
//     void on_idle();  // on the feeding thread, with nothing queued
//   };
//
// The frontend starts its feeding thread in its own constructor: on_idle is
// called only once the sink says it is constructed, and the sink's
// destructor must end the thread before the sink stops being one.
//
// Design notes:
//  * Producers append to `pending_` under `mutex_`; the feeding thread swaps
//    the whole of it out in one short locked step and feeds the batch
//    without the lock. Only a producer that finds the feeding thread
//    waiting wakes it, so a busy feeding thread costs producers no system
//    call.
//  * A record's memory comes from the threads that log. Records the sink
//    has fed stay referenced (`fed_`), and the producers release a few with
//    every record they queue, after their push: the memory goes back among
//    the logging threads instead of crossing to the feeding thread, where
//    every free would contend with the producers' allocations for the
//    allocator's lock. At most max_fed wait there, and kept_while_idle while
//    the feeding thread sleeps; it releases what is beyond. A fed record is
//    written already: holding it delays nothing but the return of its
//    memory, and of its attribute values (release_fed lets them go now).
//  * on_idle runs before every wait, so nothing the sink holds back (its
//    batched output) waits while the feeding thread sleeps.
//  * Interruption (the frontend's stop and flush) behaves as in Boost.Log's
//    unbounded_fifo_queue: it ends one wait, or the next one when no thread
//    waits now.
#ifndef KU_LOG_RECORD_BATCH_QUEUE_HPP
#define KU_LOG_RECORD_BATCH_QUEUE_HPP

#include "log/adaptive_mutex.hpp"

#include <boost/log/core/record_view.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace ku {
namespace log {
namespace detail {

// Fed records a producer took for release. They go on this thread when
// release_held_records runs (push_in_order calls it once outside its lock,
// so no other push waits for them), or when the thread takes the next.
void hold_for_release(boost::log::record_view&& rec) noexcept;
void release_held_records() noexcept;

inline constexpr std::size_t release_per_record = 2;

template <class SinkT>
class record_batch_queue {
 protected:
  record_batch_queue() = default;
  template <class ArgsT>
  explicit record_batch_queue(ArgsT const&) {}

  // Lets the queue call SinkT::on_idle from now on. No record can be queued
  // before: the sink is not attached to a core while it is constructed.
  void sink_constructed() noexcept { sink_ready_.store(true, std::memory_order_release); }

  void enqueue(boost::log::record_view const& rec) {
    bool wake = false;
    {
      std::lock_guard<adaptive_mutex> lock(mutex_);
      pending_.push_back(rec);
      has_pending_.store(true, std::memory_order_relaxed);
      for (std::size_t n = 0; n < release_per_record && !fed_.empty(); ++n) {
        hold_for_release(std::move(fed_.back()));
        fed_.pop_back();
      }
      wake = std::exchange(waiting_, false);
    }
    if (wake) ready_.notify_one();
  }

  bool try_enqueue(boost::log::record_view const& rec) {
    enqueue(rec);
    return true;
  }

  // Feeding thread only.
  bool try_dequeue_ready(boost::log::record_view& rec) {
    if (next_ == batch_.size() && !take_batch()) return false;
    rec = batch_[next_++];  // the batch keeps its reference until it is fed
    return true;
  }

  bool try_dequeue(boost::log::record_view& rec) { return try_dequeue_ready(rec); }

  bool dequeue_ready(boost::log::record_view& rec) {
    if (try_dequeue_ready(rec)) return true;
    if (sink_ready_.load(std::memory_order_acquire)) static_cast<SinkT*>(this)->on_idle();
    if (spin_for_more() && try_dequeue_ready(rec)) return true;
    {
      std::vector<boost::log::record_view> beyond;
      std::lock_guard<adaptive_mutex> lock(mutex_);
      move_beyond(kept_while_idle, beyond);
    }  // `beyond` goes outside the lock (declared before it)
    {
      std::unique_lock<adaptive_mutex> lock(mutex_);
      waiting_ = true;
      ready_.wait(lock, [this] { return !pending_.empty() || interrupted_; });
      waiting_ = false;
      if (std::exchange(interrupted_, false)) return false;
    }
    return try_dequeue_ready(rec);
  }

  // Releases the fed records now, on the calling thread; any thread.
  void release_fed() noexcept {
    std::vector<boost::log::record_view> fed;
    std::lock_guard<adaptive_mutex> lock(mutex_);
    fed.swap(fed_);
  }  // `fed` goes outside the lock (declared before it)

  void interrupt_dequeue() {
    {
      std::lock_guard<adaptive_mutex> lock(mutex_);
      interrupted_ = true;
      has_pending_.store(true, std::memory_order_relaxed);
      waiting_ = false;
    }
    ready_.notify_one();
  }

 private:
  static constexpr std::size_t max_fed = 4096;
  // Kept while this thread sleeps: the producers' next records release
  // them. Releasing them here would return the memory to the producers'
  // allocator arena while they may be allocating from it.
  static constexpr std::size_t kept_while_idle = 256;
  static constexpr std::chrono::microseconds spin_time{20};

  // Waits a little for the next record without sleeping: a producer then
  // queues it without a system call to wake this thread, and in a stream
  // of records the gaps are mostly shorter than the spin. True when
  // something came (a record or an interruption).
  bool spin_for_more() const {
    auto const until = std::chrono::steady_clock::now() + spin_time;
    do {
      for (int i = 0; i < 64; ++i) {
        if (has_pending_.load(std::memory_order_relaxed)) return true;
        cpu_relax();
      }
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // Moves the fed records beyond the first `keep` into `out`, to be released
  // outside the lock; mutex_ held.
  void move_beyond(std::size_t keep, std::vector<boost::log::record_view>& out) {
    if (fed_.size() <= keep) return;
    out.assign(std::make_move_iterator(fed_.begin() + static_cast<std::ptrdiff_t>(keep)),
               std::make_move_iterator(fed_.end()));
    fed_.resize(keep);
  }

  // Hands the fed batch over for release and takes what is pending.
  bool take_batch() {
    std::vector<boost::log::record_view> beyond;
    {
      std::lock_guard<adaptive_mutex> lock(mutex_);
      if (fed_.empty()) {
        fed_.swap(batch_);
      } else {
        fed_.insert(fed_.end(), std::make_move_iterator(batch_.begin()),
                    std::make_move_iterator(batch_.end()));
        batch_.clear();
      }
      move_beyond(max_fed, beyond);
      batch_.swap(pending_);
      has_pending_.store(false, std::memory_order_relaxed);
    }
    next_ = 0;
    return !batch_.empty();
  }

  adaptive_mutex mutex_;
  std::condition_variable_any ready_;
  std::vector<boost::log::record_view> pending_;  // queued, in order; mutex_
  std::vector<boost::log::record_view> fed_;      // fed, to be released; mutex_
  bool waiting_ = false;                          // the feeding thread waits; mutex_
  bool interrupted_ = false;                      // mutex_
  std::atomic<bool> has_pending_{false};          // a hint: written under mutex_
  std::atomic<bool> sink_ready_{false};
  std::vector<boost::log::record_view> batch_;  // feeding thread only
  std::size_t next_ = 0;                        // feeding thread only
};

}  // namespace detail
}  // namespace log
}  // namespace ku

#endif

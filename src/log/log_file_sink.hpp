// The log file sink: an asynchronous frontend over log_file_backend whose
// queue hands the feeding thread whole batches and says when it has run
// empty. Then, before the thread waits for more, the backend writes out the
// lines it has gathered; the frontend's flush and stop-then-flush write them
// out too. So lines reach the file many to a system call while records keep
// coming, and none waits in the backend while the feeding thread sleeps.
#ifndef KU_LOG_LOG_FILE_SINK_HPP
#define KU_LOG_LOG_FILE_SINK_HPP

#include "log/log_file_backend.hpp"
#include "log/record_batch_queue.hpp"

#include <boost/log/detail/fake_mutex.hpp>
#include <boost/log/sinks/async_frontend.hpp>

namespace ku {
namespace log {
namespace detail {

class log_file_sink final
    : public boost::log::sinks::asynchronous_sink<log_file_backend,
                                                  record_batch_queue<log_file_sink>> {
 public:
  explicit log_file_sink(boost::shared_ptr<log_file_backend> const& backend)
      : asynchronous_sink(backend) {
    sink_constructed();
  }
  ~log_file_sink() override { stop(); }

  // Lets the written records the queue keeps for the producers go now: a
  // sink out of the core gets too few records for them to be released.
  void release_fed_records() noexcept { release_fed(); }

 private:
  friend class record_batch_queue<log_file_sink>;

  // On the feeding thread, with nothing queued.
  void on_idle() {
    auto const backend = locked_backend();
    // The backend's lock is held through `backend`; a failed write goes to
    // the exception handler like one in consume.
    boost::log::aux::fake_mutex held;
    flush_backend(held, *backend);
  }
};

}  // namespace detail
}  // namespace log
}  // namespace ku

#endif

// The process-wide fatal-error state, shared by the report (diag) and the
// test hook (test); the library's own, not exported.
//
// Built once on first use in static storage and never destroyed, so the log
// stays readable until the process ends. Everything a report needs is
// reserved here: writing one takes no heap memory for the log itself.
#ifndef KU_DIAG_DETAIL_TERMINATE_STATE_HPP
#define KU_DIAG_DETAIL_TERMINATE_STATE_HPP

#include "ku/config.hpp"
#include "ku/diag/safe_mutex.hpp"

#include <boost/interprocess/streams/bufferstream.hpp>
#include <boost/thread/tss.hpp>

#include <atomic>

namespace ku {
namespace diag {
namespace detail {

class KU_HIDDEN terminate_state {
 public:
  static constexpr std::size_t log_size = 65536;

  // Thrown by terminate on a thread marked by ku::test::terminate_handler.
  struct terminate_exception {};

  terminate_state();

  // The state, built if needed. Throws boost::thread_resource_error when
  // the report lock cannot be created; a later call tries again.
  static terminate_state& instance();

  // The report lock. A thread that already holds it, or waits for it (a
  // signal handler that interrupted the wait), does not wait on itself:
  // try_enter() tells it so by returning false.
  bool try_enter() noexcept;
  void leave() noexcept;

  osx::safe_mutex lock;
  boost::thread_specific_ptr<bool> test_handler;
  char log_buffer[log_size];
  // Over the first log_size - 1 bytes: the last one stays zero.
  boost::interprocess::basic_obufferstream<char> log_stream;
  // Atomic: a thread inside the lock region that may not wait (see
  // try_enter) still sets it.
  std::atomic<bool> called;
};

}  // namespace detail
}  // namespace diag
}  // namespace ku

#endif

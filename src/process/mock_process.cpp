/*
 * Runs a function on a thread in place of a child process, with its return value as the exit
 * status. The thread stores its result or exception in a shared outcome under a shared mutex, and
 * the handle reads it from there. Once detached, the handle answers queries and joins with a
 * logic_error.
 */
#include "ku/process/mock_process.hpp"

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include <stdexcept>

namespace ku {
namespace process {

mock_process::mock_process(boost::function<int()> const& f) { start(f); }

mock_process::mock_process(boost::function<int()> const& f, context const& ctx) {
  // Started first: if this throws, the pipe ends have not been released from their devices.
  start(f);
  // The function stands for the child and takes these ends over.
  for (auto const& entry : ctx.inherited_pipes()) {
    if (entry.second & std::ios_base::in) entry.first.release_read_handle();
    if (entry.second & std::ios_base::out) entry.first.release_write_handle();
  }
}

mock_process::mock_process(boost::tuple<boost::function<int()> const, context const> const& args)
    : mock_process(args.get<0>(), args.get<1>()) {}

mock_process::~mock_process() {
  if (thread_.joinable()) thread_.detach();
}

void mock_process::start(boost::function<int()> const& f) {
  if (f.empty()) throw boost::bad_function_call();
  mutex_ = boost::make_shared<boost::mutex>();
  outcome_ = boost::make_shared<outcome>();
  // The thread holds its own copies of the function and both shared pointers, so it can outlive
  // this object.
  thread_ = boost::thread([f, mutex = mutex_, result = outcome_] {
    boost::optional<unsigned int> status;
    std::exception_ptr failure;
    try {
      status = static_cast<unsigned int>(f());
    } catch (...) {
      failure = std::current_exception();
    }
    boost::lock_guard<boost::mutex> lock(*mutex);
    result->status = status;
    result->failure = failure;
  });
}

// Waits for the function, then returns its status or rethrows its exception, on repeated calls
// too. The mutex must be free during the join, because the thread needs it to store the outcome.
int mock_process::exit_status() {
  throw_if_detached();
  if (thread_.joinable()) thread_.join();
  // The join ordered the thread's store before this read.
  if (outcome_->failure) std::rethrow_exception(outcome_->failure);
  return static_cast<int>(*outcome_->status);
}

bool mock_process::exited() {
  throw_if_detached();
  boost::lock_guard<boost::mutex> lock(*mutex_);
  return outcome_->status || outcome_->failure;
}

// Only waits; an exception from the function surfaces in exit_status.
void mock_process::join() {
  throw_if_detached();
  if (thread_.joinable()) thread_.join();
}

void mock_process::detach() {
  {
    boost::lock_guard<boost::mutex> lock(*mutex_);
    detached_ = true;
  }
  if (thread_.joinable()) thread_.detach();
}

void mock_process::throw_if_detached() {
  boost::lock_guard<boost::mutex> lock(*mutex_);
  if (detached_) throw std::logic_error("mock_process is detached");
}

}  // namespace process
}  // namespace ku

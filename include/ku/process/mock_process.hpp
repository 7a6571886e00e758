// A stand-in for a child process in tests.
//
// `mock_process` runs a function `int ()` on a thread of its own inside the
// calling process and offers the waiting part of a process handle:
// `exit_status`, `exited`, `join` and `detach`, with the function's result
// as the exit status. Given a launch context, it acts on the context's
// inherited pipes as a real launch would in the parent: since the function
// shares the process and so the very same descriptors, the parent's pipe
// objects release (forget without closing) the ends the "child" takes over.
// No other field of the context is used.
//
// An empty function is refused with boost::bad_function_call before any
// thread starts. An exception escaping the function does not end the
// process: it is kept, the mock counts as exited, and `exit_status`
// rethrows it.
#ifndef KU_PROCESS_MOCK_PROCESS_HPP
#define KU_PROCESS_MOCK_PROCESS_HPP

#include "ku/config.hpp"
#include "ku/process/context.hpp"

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/tuple/tuple.hpp>

#include <exception>

namespace ku {
namespace process {

class KU_API mock_process {
 public:
  explicit mock_process(boost::function<int()> const& f);
  mock_process(boost::function<int()> const& f, context const& ctx);
  explicit mock_process(boost::tuple<boost::function<int()> const, context const> const& args);
  // A mock still running is left to finish on its own, as after detach().
  ~mock_process();

  mock_process(mock_process const&) = delete;
  mock_process& operator=(mock_process const&) = delete;

  // Waits for the function; its result, or the exception it let escape.
  int exit_status();
  bool exited();
  void join();
  void detach();
  // std::logic_error "mock_process is detached" after detach().
  void throw_if_detached();

 private:
  // What the function left behind, shared with its thread.
  struct outcome {
    boost::optional<unsigned int> status;
    std::exception_ptr failure;
  };

  void start(boost::function<int()> const& f);

  boost::shared_ptr<boost::mutex> mutex_;
  boost::shared_ptr<outcome> outcome_;
  bool detached_ = false;
  boost::thread thread_;
};

}  // namespace process
}  // namespace ku

#endif

// timer_manager: the process-wide timer service.
//
//   struct ping : ku::util::timer_manager::callback { void fire() override; };
//   boost::xtime at;
//   boost::xtime_get(&at, boost::TIME_UTC_);
//   at.sec += 2;
//   ku::util::timer_manager::instance().schedule(boost::make_shared<ping>(), at);
//
// One worker thread, started by the first call of instance(), calls each
// scheduled callback once, at or after its deadline (UTC seconds and
// nanoseconds since 1970), never before. Callbacks run one at a time on the
// worker, in deadline order, equal deadlines in the order they were
// scheduled, with no lock of the service held, so a callback may schedule
// timers (also itself). The service holds each callback until it has run.
//
// A callback that throws is contained: the exception is reported on standard
// error and dropped, and the worker goes on with the other timers.
//
// After fork the child starts with no pending timers (as POSIX timers and
// alarms are not inherited); its first schedule starts its own worker. A
// fork made by a callback is the exception: the child's one thread is then
// the worker, which carries on there with the pending timers.
#ifndef KU_UTIL_TIMER_MANAGER_HPP
#define KU_UTIL_TIMER_MANAGER_HPP

#include "ku/config.hpp"

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/xtime.hpp>

namespace ku::util {

class KU_API timer_manager : boost::noncopyable {
 public:
  // What a timer calls.
  class KU_API callback {
   public:
    virtual void fire() = 0;
    virtual ~callback();
  };

  // The service, built (and its worker started) on the first call.
  static timer_manager& instance();

  // Calls cb once, at or after deadline; a deadline in the past fires on the
  // worker's next pass. Deadlines whose nanoseconds lie outside [0, 10^9)
  // are normalised first. An empty cb throws std::invalid_argument.
  virtual void schedule(boost::shared_ptr<callback> const& cb, boost::xtime const& deadline) = 0;

  // Reserved; does nothing.
  virtual void second_operation() = 0;

  virtual ~timer_manager();
};

}  // namespace ku::util

#endif

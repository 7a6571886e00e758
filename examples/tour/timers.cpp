// Two timers on the library's one timer thread: the later one was scheduled
// first, yet they fire in deadline order.
#include "chapter.hpp"
#include <ku/util/timer_manager.hpp>

#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <iostream>
#include <string>

namespace {

// Each callback prints its name, raises a shared count and wakes the chapter, which waits until
// both have fired. The count, mutex and condition variable are locals of the chapter held by
// reference, so it must not return before the second callback has counted.
struct tour_timer : ku::util::timer_manager::callback {
  tour_timer(std::string n, int& fired, boost::mutex& m, boost::condition_variable& cv)
      : name(std::move(n)), count(fired), mutex(m), done(cv) {}
  void fire() override {
    boost::lock_guard<boost::mutex> lock(mutex);
    std::cout << "  fired: " << name << '\n';
    ++count;
    done.notify_all();
  }
  std::string name;
  int& count;
  boost::mutex& mutex;
  boost::condition_variable& done;
};

// Gives an absolute deadline, now plus ms. The carry keeps nsec below one second: 995000000 plus
// 40 ms is 1035000000, which becomes one more second and 35000000.
boost::xtime in_ms(long ms) {
  boost::xtime t;
  boost::xtime_get(&t, boost::TIME_UTC_);
  t.nsec += ms * 1000000;
  t.sec += t.nsec / 1000000000;
  t.nsec %= 1000000000;
  return t;
}

}  // namespace

KU_TOUR_CHAPTER(70, "Timer service") {
  boost::mutex m;
  boost::condition_variable cv;
  int fired = 0;
  auto& timers = ku::util::timer_manager::instance();
  timers.schedule(boost::make_shared<tour_timer>("the 40 ms timer, scheduled first", fired, m, cv),
                  in_ms(40));
  timers.schedule(boost::make_shared<tour_timer>("the 10 ms timer, scheduled second", fired, m, cv),
                  in_ms(10));
  std::cout << "  scheduled two timers\n";
  // Timers may fire before this lock is taken; the loop tests the count first, so a notification
  // that came early isn't waited for.
  boost::unique_lock<boost::mutex> lock(m);
  while (fired < 2) cv.wait(lock);
}

// Each test runs in its own process (ctest runs them one by one), so "the
// first use starts the worker" is seen fresh by the test that checks it.
#include "ku/util/timer_manager.hpp"

#include "support/counting_new.hpp"
#include "support/forked.hpp"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using ku::util::timer_manager;

constexpr std::int64_t ns_per_second = 1000000000;

// Wall-clock time from the kernel, in nanoseconds since 1970.
std::int64_t realtime_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * ns_per_second + ts.tv_nsec;
}

boost::xtime at_ns(std::int64_t ns) {
  boost::xtime t;
  t.sec = ns / ns_per_second;
  t.nsec = ns % ns_per_second;
  return t;
}

boost::xtime from_now_ms(std::int64_t ms) { return at_ns(realtime_ns() + ms * 1000000); }

// The firings seen so far, and a way to wait for them without a time bound
// that could fail a correct service (the bound only stops a hang).
struct firing_log {
  struct entry {
    int id;
    std::int64_t fired_ns;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<entry> entries;

  void add(int id) {
    std::int64_t now = realtime_ns();
    std::lock_guard<std::mutex> lock(m);
    entries.push_back({id, now});
    cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return entries.size() >= n; });
  }
  std::vector<int> ids() {
    std::lock_guard<std::mutex> lock(m);
    std::vector<int> out;
    for (auto const& e : entries) out.push_back(e.id);
    return out;
  }
  std::vector<entry> copy() {
    std::lock_guard<std::mutex> lock(m);
    return entries;
  }
};

struct recording : timer_manager::callback {
  recording(firing_log& l, int i, std::function<void()> then = {})
      : log(l), id(i), after(std::move(then)) {}
  void fire() override {
    log.add(id);
    if (after) after();
  }
  firing_log& log;
  int id;
  std::function<void()> after;
};

// Holds a callback (pass) until the test opens it, and lets the test wait
// until the callback has got there.
class gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(m_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void wait_until_reached() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return reached_; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool reached_ = false, open_ = false;
};

void schedule(firing_log& log, int id, boost::xtime const& at, std::function<void()> then = {}) {
  timer_manager::instance().schedule(boost::make_shared<recording>(log, id, std::move(then)), at);
}

std::size_t thread_count() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(TimerService, OneWorkerStartsOnFirstUse) {
  std::thread([] {
  }).join();  // ThreadSanitizer starts a helper thread of its own with the first thread
  std::size_t before = thread_count();
  timer_manager& service = timer_manager::instance();
  EXPECT_EQ(thread_count(), before + 1);
  EXPECT_EQ(&timer_manager::instance(), &service);
  firing_log log;
  for (int i = 0; i < 50; ++i) schedule(log, i, from_now_ms(5));
  ASSERT_TRUE(log.wait_for(50));
  EXPECT_EQ(thread_count(), before + 1) << "one thread serves every timer";
  service.second_operation();
}

TEST(TimerService, FiresInDeadlineOrderNeverEarly) {
  // Shuffled deadlines, several equal: the order must be the stable sort of
  // the scheduling order by deadline, and no firing may precede its deadline.
  std::int64_t const base = realtime_ns() + 40 * 1000000;
  int const offsets_ms[] = {30, 10, 20, 10, 0, 30, 20, 10, 0, 25, 30, 5};
  firing_log log;
  std::vector<std::int64_t> deadline(std::size(offsets_ms));
  for (int i = 0; i < static_cast<int>(std::size(offsets_ms)); ++i) {
    deadline[i] = base + offsets_ms[i] * 1000000 + 1;  // a nanosecond past the microsecond
    schedule(log, i, at_ns(deadline[i]));
  }
  ASSERT_TRUE(log.wait_for(deadline.size()));
  std::vector<int> expected;
  for (int ms : {0, 5, 10, 20, 25, 30})
    for (int i = 0; i < static_cast<int>(std::size(offsets_ms)); ++i)
      if (offsets_ms[i] == ms) expected.push_back(i);
  EXPECT_EQ(log.ids(), expected);
  for (auto const& e : log.copy())
    EXPECT_GE(e.fired_ns, deadline[e.id]) << "timer " << e.id << " fired early";
}

TEST(TimerService, EarlierTimerWakesTheWorkerAndPastDeadlineFires) {
  firing_log log;
  schedule(log, 1, from_now_ms(3600 * 1000));  // stays pending
  schedule(log, 2, from_now_ms(20));
  schedule(log, 3, from_now_ms(-1000));
  ASSERT_TRUE(log.wait_for(2)) << "the worker must not sleep towards the hour-long timer";
  EXPECT_EQ(log.ids(), (std::vector<int>{3, 2}));
}

TEST(TimerService, CallbacksScheduleMoreTimers) {
  firing_log log;
  std::int64_t future = 0;
  schedule(log, 1, from_now_ms(0), [&] {
    schedule(log, 2, from_now_ms(-5));  // already due: the next pass of this wake-up
    future = realtime_ns() + 30 * 1000000;
    schedule(log, 3, at_ns(future));
  });
  ASSERT_TRUE(log.wait_for(3));
  auto entries = log.copy();
  EXPECT_EQ(log.ids(), (std::vector<int>{1, 2, 3}));
  EXPECT_GE(entries[2].fired_ns, future);
}

TEST(TimerService, TimerScheduledDuringALongCallbackIsNotDropped) {
  firing_log log;
  gate held;
  boost::xtime const first = from_now_ms(0);
  schedule(log, 1, first, [&] { held.pass(); });
  held.wait_until_reached();
  boost::xtime earlier = first;
  earlier.sec -= 1;
  schedule(log, 2, earlier);  // earlier than the running timer's deadline
  held.open();
  ASSERT_TRUE(log.wait_for(2));
  EXPECT_EQ(log.ids(), (std::vector<int>{1, 2}));
}

TEST(TimerService, IdleWorkerWakesOnTheNextSchedule) {
  firing_log log;
  schedule(log, 1, from_now_ms(1));
  ASSERT_TRUE(log.wait_for(1));
  schedule(log, 2, from_now_ms(10));
  ASSERT_TRUE(log.wait_for(2));
  EXPECT_EQ(log.ids(), (std::vector<int>{1, 2}));
}

TEST(TimerService, UnnormalisedDeadlinesOrderByTheirTime) {
  firing_log log;
  std::int64_t const base = realtime_ns() + 30 * 1000000;
  boost::xtime late = at_ns(base);  // base + 20 ms, written with too many nanoseconds
  late.sec -= 1;
  late.nsec += ns_per_second + 20 * 1000000;
  boost::xtime early = at_ns(base + 10 * 1000000);
  schedule(log, 1, late);
  schedule(log, 2, early);
  ASSERT_TRUE(log.wait_for(2));
  EXPECT_EQ(log.ids(), (std::vector<int>{2, 1}));
  EXPECT_GE(log.copy()[1].fired_ns, base + 20 * 1000000);
}

// Calls body(id) when fired.
struct probe : timer_manager::callback {
  probe(std::function<void(int)>& b, int i) : body(b), id(i) {}
  void fire() override { body(id); }
  std::function<void(int)>& body;
  int id;
};

// Between two callbacks the worker only moves timers around: a timer set
// aside during a pass and put back afterwards must find room already made by
// schedule, or the worker would allocate (and an allocation failure there
// would end the process). Every callback of one pass schedules two timers
// that are due at once, so more and more are set aside while the heap stays
// small.
TEST(TimerService, WorkerTakesNoMemoryBetweenCallbacks) {
  constexpr int parents = 32;
  firing_log log;
  log.entries.reserve(3 * parents);  // so that logging allocates nothing
  long last_exit = -1;               // the worker's count when the previous callback returned
  long between = 0;
  std::function<void(int)> body = [&](int id) {
    if (last_exit >= 0) between += ku_test::this_thread_news.calls - last_exit;
    if (id < parents)
      for (int child = 1; child <= 2; ++child)
        timer_manager::instance().schedule(boost::make_shared<probe>(body, child * parents + id),
                                           from_now_ms(-1000));
    last_exit = ku_test::this_thread_news.calls;
    log.add(id);  // last: the test may end once the last callback has logged
  };
  boost::xtime at = from_now_ms(100);
  at.nsec -= at.nsec % 1000;  // on a microsecond, so that every parent is due in the first pass
  for (int id = 0; id < parents; ++id)
    timer_manager::instance().schedule(boost::make_shared<probe>(body, id), at);
  ASSERT_TRUE(log.wait_for(3 * parents));
  EXPECT_EQ(between, 0) << "the worker allocated between callbacks";
}

struct throwing : timer_manager::callback {
  void fire() override { throw std::runtime_error("timer broke"); }
};
struct throwing_odd : timer_manager::callback {
  void fire() override { throw 42; }
};

TEST(TimerService, ThrowingCallbackIsReportedAndTheWorkerGoesOn) {
  testing::internal::CaptureStderr();
  firing_log log;
  timer_manager::instance().schedule(boost::make_shared<throwing>(), from_now_ms(0));
  timer_manager::instance().schedule(boost::make_shared<throwing_odd>(), from_now_ms(1));
  schedule(log, 1, from_now_ms(2));
  ASSERT_TRUE(log.wait_for(1));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("a timer callback threw: timer broke\n"), std::string::npos) << err;
  EXPECT_NE(err.find("a timer callback threw: an exception not derived from std::exception\n"),
            std::string::npos)
      << err;
}

TEST(TimerService, EmptyCallbackIsRefusedAndLosesNothing) {
  firing_log log;
  schedule(log, 1, from_now_ms(20));
  EXPECT_THROW(timer_manager::instance().schedule(boost::shared_ptr<timer_manager::callback>(),
                                                  from_now_ms(0)),
               std::invalid_argument);
  schedule(log, 2, from_now_ms(10));
  ASSERT_TRUE(log.wait_for(2)) << "the worker lives on";
  EXPECT_EQ(log.ids(), (std::vector<int>{2, 1}));
}

TEST(TimerService, ServiceReleasesCallbacksOnceFired) {
  firing_log log;
  auto cb = boost::make_shared<recording>(log, 1);
  timer_manager::instance().schedule(cb, from_now_ms(1));
  EXPECT_GE(cb.use_count(), 2);
  ASSERT_TRUE(log.wait_for(1));
  // The worker drops its reference right after fire returns; on a loaded
  // machine "right after" can take a while, so only a hang fails the wait.
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (cb.use_count() > 1 && std::chrono::steady_clock::now() < give_up) usleep(100);
  EXPECT_EQ(cb.use_count(), 1);
}

// Runs body in a forked child; true when it returned true there.
template <class F>
bool child_succeeds(F body) {
  return ku_test::forked([&body](int) { _exit(body() ? 0 : 1); }).exited_with(0);
}

TEST(TimerService, ForkedChildGetsAFreshService) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not let a child of a threaded process start threads";
#else
  // The worker must be idle at the fork: a sanitizer's allocator is not
  // fork-safe, and a worker still starting up may hold its lock.
  firing_log warm_up;
  schedule(warm_up, 0, from_now_ms(0));
  ASSERT_TRUE(warm_up.wait_for(1));
  firing_log log;
  // Pending across the fork: due late enough that a parent descheduled
  // between schedule and fork cannot see it fire first.
  schedule(log, 1, from_now_ms(1000));
  EXPECT_TRUE(child_succeeds([&] {
    firing_log child_log;
    schedule(child_log, 2, from_now_ms(100));
    bool fired = child_log.wait_for(1);
    // The inherited timer must not have fired in the child.
    return fired && child_log.ids() == std::vector<int>{2} && log.copy().empty();
  }));
  ASSERT_TRUE(log.wait_for(1)) << "the parent's timer still fires in the parent";
#endif
}

// A fork while the parent's worker is inside a pass, with a timer set aside
// for the next pass: that timer stays the parent's and never fires in the
// child.
TEST(TimerService, ForkDuringAPassLeavesItsTimersToTheParent) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not let a child of a threaded process start threads";
#else
  firing_log log;
  gate held;
  boost::xtime at = from_now_ms(100);
  at.nsec -= at.nsec % 1000;  // on a microsecond, so that both are due in one pass
  schedule(log, 1, at,
           [&] { schedule(log, 3, from_now_ms(-1000)); });  // set aside: the pass is under way
  schedule(log, 2, at, [&] { held.pass(); });
  held.wait_until_reached();
  // Normally {1, 2}, with 3 set aside; a parent descheduled long enough may
  // have fired 3 already, and then there is nothing left to leak.
  std::vector<int> const at_fork = log.ids();
  EXPECT_TRUE(child_succeeds([&] {
    firing_log child_log;
    schedule(child_log, 10, from_now_ms(0));
    bool ok = child_log.wait_for(1);
    schedule(child_log, 11, from_now_ms(0));  // fires after anything due that is pending
    return ok && child_log.wait_for(2) && log.ids() == at_fork;
  }));
  held.open();
  ASSERT_TRUE(log.wait_for(3)) << "the set-aside timer still fires in the parent";
#endif
}

struct exit_when_alone : timer_manager::callback {
  void fire() override { _exit(thread_count() == 1 ? 0 : 2); }
};

TEST(TimerService, CallbackThatForksKeepsItsWorkerInTheChild) {
  // The child's only thread is the worker that forked; it must go on serving
  // timers, and no second worker may start.
  firing_log log;
  std::promise<pid_t> forked;
  schedule(log, 1, from_now_ms(0), [&] {
    pid_t pid = fork();
    if (pid == 0) {
      alarm(30);  // a hang ends the child instead of the test
      timer_manager::instance().schedule(boost::make_shared<exit_when_alone>(), from_now_ms(5));
      return;
    }
    forked.set_value(pid);
  });
  pid_t const child = forked.get_future().get();
  ASSERT_NE(child, -1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

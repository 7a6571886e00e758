// The init guard and its hooks. Hooks can never be removed, so every
// scenario runs in its own child process.
#include "ku/app/init.hpp"

#include "support/own_process.hpp"

#include <boost/exception_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

using ku::app::init;
using ku_test::in_own_process;

// What the hooks did, in order; shared by the hooks of several threads.
class journal {
 public:
  // Locked because hooks may run on a thread other than the one that later reads the journal.
  void add(std::string const& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  // Moving the vector out empties the journal, so each check sees only what was recorded since the
  // previous take.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(entries_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};
journal events;

// The name is captured by value: the slot stays registered long after the caller's string is gone.
init::init_slot on_init(std::string const& name) {
  return [name](int&, char const**&, char const**) { events.add("init " + name); };
}
init::exit_slot on_exit(std::string const& name) {
  return [name] { events.add("exit " + name); };
}

using list = std::vector<std::string>;

// Ties are the point here: two hooks share priority 1 and three have none, so registration order
// must decide among them. "p3 alone" and "none alone" have no exit hook and so appear only in the
// init half.
TEST(InitHooks, RunInPriorityOrderAndExitInReverse) {
  in_own_process([] {
    init::connect(5, on_init("p5"), on_exit("p5"));
    init::connect(1, on_init("p1 first"), on_exit("p1 first"));
    init::connect(on_init("none first"), on_exit("none first"));
    init::connect(1, on_init("p1 second"), on_exit("p1 second"));
    init::connect(on_init("none second"), on_exit("none second"));
    init::connect(3, on_init("p3 alone"));
    init::connect(on_init("none alone"));
    { init guard; }
    EXPECT_EQ(events.take(),
              (list{"init p1 first", "init p1 second", "init p3 alone", "init p5",
                    "init none first", "init none second", "init none alone", "exit none second",
                    "exit none first", "exit p5", "exit p1 second", "exit p1 first"}));
  });
}

// Random registrations against a model: init order is a stable sort by
// priority with the unprioritised hooks last; the exit hooks run in exactly
// the reverse of the init order of their pairs.
TEST(InitHooks, RandomRegistrationsFollowTheModel) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    // The seed is captured by value and printed on failure, so a failing sequence can be replayed.
    in_own_process([seed] {
      std::mt19937 random(seed);
      struct registration {
        std::string name;
        // The key for no priority is 1L << 40, far above the drawn priorities of -2 to 2, so a
        // plain comparison puts those hooks last.
        long order_key;  // priority, or above every priority
        bool with_exit;
      };
      std::vector<registration> all;
      // 24 registrations share at most six keys (five priorities and none), so every run has ties
      // to order.
      for (int i = 0; i < 24; ++i) {
        bool const prioritised = random() % 3 != 0;
        // The cast comes before the subtraction; in unsigned arithmetic 0 - 2 would wrap to a huge
        // value.
        int const priority = static_cast<int>(random() % 5) - 2;
        bool const with_exit = random() % 4 != 0;
        std::string const name = std::to_string(i);
        all.push_back({name, prioritised ? priority : 1L << 40, with_exit});
        if (prioritised && with_exit) init::connect(priority, on_init(name), on_exit(name));
        if (prioritised && !with_exit) init::connect(priority, on_init(name));
        if (!prioritised && with_exit) init::connect(on_init(name), on_exit(name));
        if (!prioritised && !with_exit) init::connect(on_init(name));
      }
      std::vector<registration> expected = all;
      // Must be the stable sort: names are registration indices, so swapping two equal keys would
      // change the expected list.
      std::stable_sort(
          expected.begin(), expected.end(),
          [](registration const& a, registration const& b) { return a.order_key < b.order_key; });
      list want;
      for (auto const& r : expected) want.push_back("init " + r.name);
      for (auto r = expected.rbegin(); r != expected.rend(); ++r)
        if (r->with_exit) want.push_back("exit " + r->name);
      { init guard; }
      EXPECT_EQ(events.take(), want) << "seed " << seed;
    });
  }
}

// The journal is emptied at every step, so an empty take proves that neither making nor ending the
// inner guard ran a hook. The guard made after the last one ended runs the whole cycle again.
TEST(InitHooks, FirstGuardInitialisesLastGuardFinishesThenCyclesAgain) {
  in_own_process([] {
    init::connect(on_init("a"), on_exit("a"));
    {
      init outer;
      EXPECT_EQ(events.take(), list{"init a"});
      {
        init inner;
        EXPECT_TRUE(events.take().empty());
      }
      EXPECT_TRUE(events.take().empty());
    }
    EXPECT_EQ(events.take(), list{"exit a"});
    { init again; }
    EXPECT_EQ(events.take(), (list{"init a", "exit a"}));
  });
}

TEST(InitHooks, ConnectOutsideIdleIsTooLateAndRegistersNothing) {
  in_own_process([] {
    std::atomic<int> refusals{0};
    // The exception is caught in here, so a refusal inside a hook does not leave the hook and
    // disturb the cycle under test.
    auto try_connect = [&] {
      try {
        init::connect(on_init("late"), on_exit("late"));
      } catch (init::too_late_exception const& e) {
        EXPECT_STREQ(e.what(), "std::exception");
        ++refusals;
      }
    };
    init::connect([&](int&, char const**&, char const**) { try_connect(); },
                  [&] { try_connect(); });
    {
      init guard;
      try_connect();
      try {
        init::connect(7, on_init("late"));
        ADD_FAILURE() << "connect while initialised";
      } catch (ku::except::IInternalException const&) {
        // Caught through a base type this time, so the refusal is also checked to be an
        // IInternalException.
        ++refusals;
      }
    }
    EXPECT_EQ(refusals.load(), 4);  // from the init hook, twice alive, from the exit hook
    { init second_cycle; }
    // The connected pair writes nothing to the journal itself, so any entry could come only from a
    // "late" hook that was registered after all.
    EXPECT_TRUE(events.take().empty());  // nothing "late" was registered
  });
}

// too_late_exception is thrown inside the library and keeps its exact type
// through boost::current_exception() in this program.
TEST(InitHooks, TooLateExceptionKeepsItsTypeAcrossCopies) {
  in_own_process([] {
    init guard;
    boost::exception_ptr captured;
    try {
      init::connect(on_init("late"));
    } catch (...) {
      captured = boost::current_exception();
    }
    try {
      boost::rethrow_exception(captured);
    } catch (ku::except::IException const& e) {
      // typeid on a reference to a polymorphic object gives its dynamic type, so a copy sliced to
      // a base would fail here.
      EXPECT_EQ(typeid(e), typeid(init::too_late_exception));
    }
  });
}

TEST(InitHooks, ThrowingInitHookLeavesTheRegistryIdle) {
  in_own_process([] {
    int attempts = 0;
    init::connect(1, on_init("before"), on_exit("before"));
    init::connect(
        2,
        [&](int&, char const**&, char const**) {
          // attempts is 0 in the first cycle, which throws, and 1 in the second, which records
          // "init flaky".
          if (attempts++ == 0) throw std::runtime_error("not yet");
          events.add("init flaky");
        },
        on_exit("flaky"));
    init::connect(3, on_init("after"), on_exit("after"));

    // The constructor throws, so no guard exists and no destructor runs; "init before" therefore
    // has no matching exit entry.
    EXPECT_THROW(init guard, std::runtime_error);
    EXPECT_EQ(events.take(), list{"init before"});  // nothing undone, no exit hooks

    init::connect(on_init("added while idle"));  // idle again: registration works
    { init guard; }
    // The second cycle starts from the first hook again, not from the one that failed. The hook
    // added in between has no priority, so it comes last.
    EXPECT_EQ(events.take(),
              (list{"init before", "init flaky", "init after", "init added while idle",
                    "exit after", "exit flaky", "exit before"}));
  });
}

TEST(InitHooks, ThrowingExitHookLeavesTheDestructorAndTheRegistryIdle) {
  in_own_process([] {
    init::connect(1, on_init("a"), on_exit("a"));
    init::connect(2, on_init("b"), [] { throw std::logic_error("exit failed"); });
    init::connect(3, on_init("c"), on_exit("c"));
    // The exception comes from the guard's destructor at the end of this block, so the try has to
    // enclose the guard's whole scope.
    try {
      init guard;
      events.take();
    } catch (std::logic_error const& e) {
      EXPECT_STREQ(e.what(), "exit failed");
    }
    // Exit order is c, b, a: c records its entry, b throws, and a is never reached.
    EXPECT_EQ(events.take(), list{"exit c"});  // "a" is skipped
    EXPECT_NO_THROW(init::connect(on_init("d")));
    try {
      init guard;
      // All four init hooks run again, which shows that the failed exit left no guard counted.
      EXPECT_EQ(events.take(), (list{"init a", "init b", "init c", "init d"}));
    } catch (std::logic_error const&) {
    }
    EXPECT_EQ(events.take(), list{"exit c"});
  });
}

TEST(InitHooks, HooksSeeAndChangeTheCallersArguments) {
  in_own_process([] {
    init::connect([](int& argc, char const**& argv, char const** envp) {
      if (argc > 1) {  // consume the first option
        --argc;
        ++argv;
      }
      // A null envp and an empty environment give the same entry, so guards made without an
      // environment need no separate case.
      events.add(envp && envp[0] ? envp[0] : "no environment");
    });
    char a0[] = "prog", a1[] = "--opt", a2[] = "file", e0[] = "HOME=/h";
    char* argv_storage[] = {a0, a1, a2, nullptr};
    char* envp_storage[] = {e0, nullptr};
    int argc = 3;
    char** argv = argv_storage;
    {
      init guard(argc, argv, envp_storage);
      EXPECT_EQ(argc, 2);
      // argv is a char** while the hook changes a char const**&, so this checks that the shift is
      // carried back to the caller's own variable.
      EXPECT_EQ(argv, argv_storage + 1);
    }
    char const* const_argv_storage[] = {"prog", "--opt", nullptr};
    char const** const_argv = const_argv_storage;
    int const_argc = 2;
    {
      init guard(const_argc, const_argv, nullptr);
      EXPECT_EQ(const_argc, 1);
      EXPECT_EQ(const_argv, const_argv_storage + 1);
    }
    { init guard; }
    EXPECT_EQ(events.take(), (list{"HOME=/h", "no environment", "no environment"}));
  });
}

// The first hook holds initialisation open until the second thread is about to make its guard.
// That guard's constructor may return only once hooks_done is set.
TEST(InitHooks, GuardOnAnotherThreadWaitsForTheInitHooks) {
  in_own_process([] {
    std::atomic<bool> hooks_started{false}, other_started{false}, hooks_done{false};
    std::atomic<bool> other_saw_done{false};
    init::connect([&](int&, char const**&, char const**) {
      hooks_started = true;
      while (!other_started) std::this_thread::yield();
      // Gives the second thread time to enter the constructor while the hook still runs; otherwise
      // it might arrive late and pass without waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      hooks_done = true;
    });
    // Held by pointer so that the guard outlives the thread that made it and ends on the test's
    // thread.
    std::unique_ptr<init> first;
    std::thread main_guard([&] { first.reset(new init); });
    std::thread second([&] {
      while (!hooks_started) std::this_thread::yield();
      other_started = true;
      init guard;
      other_saw_done = hooks_done.load();
    });
    second.join();
    main_guard.join();
    EXPECT_TRUE(other_saw_done);
    first.reset();
  });
}

// An interrupted wait gives its count back: the first guard's death then
// still runs the exit hooks.
TEST(InitHooks, InterruptedWaitGivesItsCountBack) {
  in_own_process([] {
    std::atomic<bool> hooks_running{false}, release{false};
    init::connect(
        [&](int&, char const**&, char const**) {
          hooks_running = true;
          while (!release) std::this_thread::yield();
        },
        on_exit("a"));
    std::unique_ptr<init> first;
    std::thread initialiser([&] { first.reset(new init); });
    while (!hooks_running) std::this_thread::yield();
    // Whether the interruption arrives before or during the wait, the wait
    // is where it is delivered.
    std::atomic<bool> interrupted{false};
    // A boost::thread, since std::thread has no interruption.
    boost::thread waiter([&] {
      try {
        init guard;
      } catch (boost::thread_interrupted const&) {
        interrupted = true;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    waiter.interrupt();
    // Joined before release is set: the hook is still spinning, so only the interruption can end
    // the wait.
    waiter.join();
    release = true;
    initialiser.join();
    EXPECT_TRUE(interrupted);
    first.reset();
    // With the waiter's count left behind, resetting the first guard would not be the last release
    // and "exit a" would be missing.
    EXPECT_EQ(events.take(), list{"exit a"});
  });
}

// A nested guard that waited would wait for the very hook that is making it, and never return;
// std::logic_error is expected instead.
TEST(InitHooks, GuardMadeByAHookOnItsOwnThreadIsRefused) {
  in_own_process([] {
    bool refused = false;
    init::connect([&](int&, char const**&, char const**) {
      try {
        init nested;
      } catch (std::logic_error const&) {
        refused = true;
      }
    });
    { init guard; }
    EXPECT_TRUE(refused);
  });
}

}  // namespace

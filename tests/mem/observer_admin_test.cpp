// The observer administrator over a stand-in library (fake_kvo.hpp): set
// management, delivery, the record count, fork handlers and destruction.
// Each test runs in its own process, so the once-per-process look-up and
// fork-handler registration start afresh.
#include "fake_kvo.hpp"
#include "ku/mem/QObserverAdmin.hpp"
#include "support/child_stderr.hpp"

#include <boost/make_shared.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using ku::mem::obs_type;
using ku::mem::QObserverAdmin;
using ku::mem::QObserverAdmin_helper;
using testing::ElementsAre;
using testing::HasSubstr;

// Writes down each hook call as name plus hook, for example "malloc_pre". Hooks may run on several
// threads at once, so the list is guarded by a mutex and the connect counts are atomic.
class recorder : public ku::mem::QObserverBase {
 public:
  explicit recorder(std::string name = "") : name_(std::move(name)) {}

  void connect() override { ++connects; }
  void disconnect() override { ++disconnects; }
  void malloc_pre(kvoEventArgs const&) override { note("malloc_pre"); }
  void malloc_post(kvoEventArgs const&) override { note("malloc_post"); }
  void calloc_pre(kvoEventArgs const&) override { note("calloc_pre"); }
  void calloc_post(kvoEventArgs const&) override { note("calloc_post"); }
  void realloc_pre(kvoEventArgs const&) override { note("realloc_pre"); }
  void realloc_post(kvoEventArgs const&) override { note("realloc_post"); }
  void free_pre(kvoEventArgs const&) override { note("free_pre"); }
  void free_post(kvoEventArgs const&) override { note("free_post"); }

  // Returns a copy made under the lock, so a test can examine it while other threads still deliver
  // events.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};

 private:
  void note(char const* hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(name_ + hook);
  }
  std::string name_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Holds every event it receives inside its hook until released.
class gate_observer : public ku::mem::QObserverBase {
 public:
  // Counts the delivery in, wakes anyone in wait_inside, then blocks until open(). Waiting gives
  // up the mutex, so several deliveries can be held here together. inside_ never goes down: it is
  // the total that has entered.
  void malloc_pre(kvoEventArgs const&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void wait_inside(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return inside_ >= n; });
  }
  int inside() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inside_;
  }
  // The gate does not close again, so deliveries that arrive later pass straight through.
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  // One condition serves both waits, for arrivals and for the opening, so every change uses
  // notify_all.
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

boost::shared_ptr<QObserverAdmin> make_admin() {
  fake_kvo::install();
  auto admin = ku::mem::detail::QObserverAdmin_api_init(true);
  if (!admin) ADD_FAILURE() << "no administrator over the stand-in library";
  return admin;
}

TEST(ObserverAdminInit, EmptyWhenDisabledOrWithoutTheLibrary) {
  fake_kvo::install();
  EXPECT_FALSE(ku::mem::detail::QObserverAdmin_api_init(false));
  EXPECT_TRUE(QObserverAdmin::hasKVO());
  EXPECT_TRUE(ku::mem::detail::QObserverAdmin_api_init(true));
}

TEST(ObserverAdminInit, NoLibraryNoAdministrator) {
  ku::mem::detail::set_instrumentation_finder_(&fake_kvo::no_library);
  EXPECT_FALSE(QObserverAdmin::hasKVO());
  EXPECT_FALSE(ku::mem::detail::QObserverAdmin_api_init(true));
  // With no administrator the helper reports false instead of failing.
  EXPECT_FALSE(QObserverAdmin_helper::add(obs_type(new recorder)));
}

// The test executable is not preloaded: the real look-up finds no library.
TEST(ObserverAdminInit, RealLookupWithoutPreloadFindsNothing) {
  EXPECT_FALSE(QObserverAdmin::hasKVO());
  EXPECT_FALSE(ku::mem::detail::QObserverAdmin_api_init(true));
}

TEST(ObserverAdminInit, DiagnosticsTraceTheLookUp) {
  ::setenv("VORTEN_KVO_DEBUG", "", 1);
  // Capture starts before make_admin, since the look-up itself writes the lines under test.
  testing::internal::CaptureStderr();
  auto admin = make_admin();
  std::string const text = testing::internal::GetCapturedStderr();
  // kvo_set_event_fcnP twice: once for hasKVO, once for the administrator.
  std::string const set_line = "Symbol 'kvo_set_event_fcnP' address is ";
  auto first = text.find(set_line);
  ASSERT_NE(first, std::string::npos) << text;
  // The second search starts one character after the first hit, so it cannot find the same line
  // again.
  EXPECT_NE(text.find(set_line, first + 1), std::string::npos) << text;
  for (char const* name : {"kvo_collect_stacks", "kvo_malloc_bypass", "kvo_calloc_bypass",
                           "kvo_realloc_bypass", "kvo_free_bypass"})
    EXPECT_THAT(text, HasSubstr(std::string("Symbol '") + name + "' address is 0x")) << name;
  EXPECT_THAT(text, HasSubstr("Succeeded init KVO\n"));
}

TEST(ObserverAdminInit, QuietWithoutDiagnostics) {
  ::unsetenv("VORTEN_KVO_DEBUG");
  testing::internal::CaptureStderr();
  auto admin = make_admin();
  admin->add(obs_type(new recorder));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A construction that fails half way must not stay behind as the current administrator: the helper
// returns false after the throw, and a new attempt succeeds once memory is available.
TEST(ObserverAdminInit, AllocationFailureLeavesNoAdministrator) {
  fake_kvo::install();
  fake_kvo::fail_allocation = true;
  EXPECT_THROW(ku::mem::detail::QObserverAdmin_api_init(true), std::bad_alloc);
  EXPECT_FALSE(QObserverAdmin_helper::add(obs_type(new recorder)));
  fake_kvo::fail_allocation = false;
  auto admin = ku::mem::detail::QObserverAdmin_api_init(true);
  ASSERT_TRUE(admin);
  EXPECT_TRUE(QObserverAdmin_helper::add(obs_type(new recorder)));
}

// The library's callback is installed with the first observer and taken out with the last. Changes
// in between leave it alone, which the saved count of installs proves.
TEST(ObserverAdminSet, CallbackFollowsTheFirstAndLastObserver) {
  auto admin = make_admin();
  EXPECT_EQ(fake_kvo::callback.load(), nullptr);
  auto a = boost::make_shared<recorder>();
  auto b = boost::make_shared<recorder>();
  auto stranger = boost::make_shared<recorder>();

  EXPECT_TRUE(QObserverAdmin_helper::add(a));
  EXPECT_EQ(fake_kvo::callback.load(), &QObserverAdmin::kvo_dispatch);
  int const installs = fake_kvo::installs;
  admin->add(b);
  EXPECT_EQ(admin->size(), 2u);
  admin->remove(a);
  EXPECT_EQ(fake_kvo::callback.load(), &QObserverAdmin::kvo_dispatch);
  // Removing a non-member leaves the last member observed.
  admin->remove(stranger);
  EXPECT_EQ(fake_kvo::callback.load(), &QObserverAdmin::kvo_dispatch);
  EXPECT_EQ(admin->size(), 1u);
  // Adding a member again: connect again, set and callback unchanged.
  admin->add(b);
  // connect() runs on every add, even for an observer already in the set, so it is not a measure
  // of membership: b has 2 connects but is held once.
  EXPECT_EQ(b->connects, 2);
  EXPECT_EQ(admin->size(), 1u);
  EXPECT_EQ(fake_kvo::installs, installs);

  EXPECT_TRUE(QObserverAdmin_helper::remove(b));
  EXPECT_EQ(fake_kvo::callback.load(), nullptr);
  EXPECT_EQ(admin->size(), 0u);
  EXPECT_EQ(a->connects, 1);
  EXPECT_EQ(a->disconnects, 1);
  EXPECT_EQ(b->disconnects, 1);
  // Likewise remove calls disconnect() on an observer that was never added.
  EXPECT_EQ(stranger->disconnects, 1);
}

// Removing needs memory just as adding does, so callers must expect bad_alloc from both. After
// either failure the set still holds a and the callback is still installed.
TEST(ObserverAdminSet, AllocationFailureLeavesTheSetUnchanged) {
  auto admin = make_admin();
  auto a = boost::make_shared<recorder>();
  auto b = boost::make_shared<recorder>();
  admin->add(a);
  fake_kvo::fail_allocation = true;
  EXPECT_THROW(admin->add(b), std::bad_alloc);
  EXPECT_THROW(admin->remove(a), std::bad_alloc);
  fake_kvo::fail_allocation = false;
  EXPECT_EQ(admin->size(), 1u);
  EXPECT_EQ(fake_kvo::callback.load(), &QObserverAdmin::kvo_dispatch);
  admin->add(b);  // the lock was released
  EXPECT_EQ(admin->size(), 2u);
}

TEST(ObserverAdminSet, ObserverForwardsTheStackMask) {
  auto admin = make_admin();
  recorder r;
  // Bits 0 and 2 are set, which reaches the library as the number 5. The recorder is in no set, so
  // forwarding does not depend on membership.
  std::bitset<4> mask(5);
  r.collect_stacks(mask);
  EXPECT_EQ(fake_kvo::mask, 5u);
  admin.reset();
  std::bitset<4> none;
  r.collect_stacks(none);  // no administrator: nothing happens
  EXPECT_EQ(fake_kvo::mask, 5u);
}

// Kinds 0 to 3 choose malloc, calloc, realloc and free. Phase 0 is the pre hook and any other
// value, such as 7 or -1, the post hook. Kinds 4, -1 and 99 reach no hook, so eleven events leave
// eight entries.
TEST(ObserverAdminDelivery, KindAndPhaseChooseTheHook) {
  auto admin = make_admin();
  auto r = boost::make_shared<recorder>();
  admin->add(r);
  struct {
    std::int32_t kind, phase;
  } const events[] = {{0, 0}, {0, 1}, {1, 0}, {1, 7},  {2, 0}, {2, -1},
                      {3, 0}, {3, 1}, {4, 0}, {-1, 1}, {99, 0}};
  for (auto e : events) ASSERT_TRUE(fake_kvo::emit(fake_kvo::event(e.kind, e.phase)));
  EXPECT_THAT(r->seen(), ElementsAre("malloc_pre", "malloc_post", "calloc_pre", "calloc_post",
                                     "realloc_pre", "realloc_post", "free_pre", "free_post"));
}

TEST(ObserverAdminDelivery, EveryObserverInSetOrder) {
  auto admin = make_admin();
  std::vector<std::string> log;
  class probe : public ku::mem::QObserverBase {
   public:
    probe(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
    void free_pre(kvoEventArgs const&) override { log_.push_back(name_); }

   private:
    std::vector<std::string>& log_;
    std::string name_;
  };
  obs_type p(new probe(log, "p"));
  obs_type q(new probe(log, "q"));
  // q is added before p, so delivery in order of insertion would always give q, p. The expected
  // order comes from comparing the pointers instead.
  admin->add(q);
  admin->add(p);
  fake_kvo::emit(fake_kvo::event(kvoFree, 0));
  // The set orders by ownership block.
  EXPECT_THAT(log, p < q ? ElementsAre("p", "q") : ElementsAre("q", "p"));
}

TEST(ObserverAdminDelivery, AThrowingHookReleasesItsRecord) {
  ::setenv("VORTEN_QOBSERVE_CONCURRENT_THREADS", "1", 1);
  auto admin = make_admin();
  class thrower : public ku::mem::QObserverBase {
    void malloc_pre(kvoEventArgs const&) override { throw std::runtime_error("hook"); }
  };
  auto r = boost::make_shared<recorder>();
  obs_type t(new thrower);
  admin->add(t);
  admin->add(r);
  // With a count of 1, a delivery that kept its record when the hook threw would soon leave none
  // for the following ones, and a dropped event would make the last remove fatal.
  for (int i = 0; i < 3; ++i)
    EXPECT_THROW(fake_kvo::emit(fake_kvo::event(kvoMalloc, 0)), std::runtime_error);
  admin->remove(t);
  fake_kvo::emit(fake_kvo::event(kvoMalloc, 1));
  // The thrower may stand before or after r in the set, so r may or may not have seen the earlier
  // malloc_pre events. Only the last event is certain.
  EXPECT_THAT(r->seen(), testing::Contains("malloc_post"));
  admin->remove(r);  // nothing was dropped: no fatal report
}

// Occupies records with held deliveries until one event finds none.
TEST(ObserverAdminDelivery, ADroppedEventIsFatalWhenTheLastObserverGoes) {
  // This style runs the test program anew for the dying statement instead of only forking, which
  // suits a block that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("VORTEN_QOBSERVE_CONCURRENT_THREADS", "2", 1);
  EXPECT_DEATH(
      {
        auto admin = make_admin();
        auto gate = boost::make_shared<gate_observer>();
        admin->add(gate);
        std::vector<std::thread> held;
        std::deque<std::atomic<bool>> finished;
        for (;;) {
          // A deque leaves its existing elements in place when it grows at the end, so the
          // references held by running threads stay valid.
          std::atomic<bool>& done = finished.emplace_back(false);
          // The count taken before the thread starts tells two outcomes apart: it rises when the
          // delivery is held at the gate, while done with an unchanged count means the event came
          // back without reaching the hook.
          int const before = gate->inside();
          held.emplace_back([&done] {
            fake_kvo::emit(fake_kvo::event(kvoMalloc, 0));
            done = true;
          });
          while (!done && gate->inside() == before) std::this_thread::yield();
          // The drop itself is silent. The fatal report comes only from the remove below, after
          // the gate is open and the held threads are joined.
          if (gate->inside() == before) break;  // dropped: no record was free
        }
        gate->open();
        for (auto& t : held) t.join();
        admin->remove(gate);
      },
      "No pre-allocated hp_record.\n  There are more concurrent threads than available "
      "hp_records \\(2\\).\n  setenv VORTEN_QOBSERVE_CONCURRENT_THREADS <concurrent "
      "threads>\\+1 and restart.");
}

TEST(ObserverAdminRecords, CountFromTheEnvironment) {
  fake_kvo::install();
  struct {
    char const* text;
    std::size_t count;
  } const cases[] = {{nullptr, 0}, {"0", 0}, {"7", 7}, {"0012", 12}, {"65536", 65536}};
  for (auto c : cases) {
    if (c.text)
      ::setenv("VORTEN_QOBSERVE_CONCURRENT_THREADS", c.text, 1);
    else
      ::unsetenv("VORTEN_QOBSERVE_CONCURRENT_THREADS");
    // Each administrator ends with its turn of the loop, and the next one reads the variable anew.
    auto admin = ku::mem::detail::QObserverAdmin_api_init(true);
    EXPECT_EQ(admin->get_user_hp_records(), c.count) << (c.text ? c.text : "unset");
  }
}

// Digits only, at most 65536: a sign, blanks, an empty value or a bigger
// number would otherwise wrap or exhaust memory.
TEST(ObserverAdminRecords, AnythingButDigitsIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fake_kvo::install();
  // 65537 is one past the limit. 18446744073709551617 is 2 to the power 64 plus 1, which would
  // wrap to an acceptable 1 in 64 bits. All of them get the same message, even those that are
  // numbers.
  for (char const* text : {"abc", "-32", "+5", "", " 5", "5 ", "12a", "65537",
                           "18446744073709551617", "99999999999999999999999"}) {
    ::setenv("VORTEN_QOBSERVE_CONCURRENT_THREADS", text, 1);
    EXPECT_DEATH(ku::mem::detail::QObserverAdmin_api_init(true),
                 "VORTEN_QOBSERVE_CONCURRENT_THREADS is not a number!")
        << '"' << text << '"';
  }
}

TEST(ObserverAdminRecords, InfoLineWithDiagnosticsAndACount) {
  ::setenv("VORTEN_QOBSERVE_CONCURRENT_THREADS", "7", 1);
  ::setenv("VORTEN_KVO_DEBUG", "1", 1);
  auto admin = make_admin();
  auto a = boost::make_shared<recorder>();
  auto b = boost::make_shared<recorder>();
  std::string const info =
      "\nQObserverAdmin INFO: VORTEN_QOBSERVE_CONCURRENT_THREADS=7 (default=512).\n\n";
  // Capture begins after make_admin, whose look-up lines would otherwise be in the text. Three
  // adds give one info line, because only the first finds the set empty.
  testing::internal::CaptureStderr();
  admin->add(a);
  admin->add(b);
  admin->add(a);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), info);
  admin->remove(a);
  admin->remove(b);
  // The set is empty again, so the next add counts as a first one and prints the line once more.
  testing::internal::CaptureStderr();
  admin->add(b);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), info);

  ::unsetenv("VORTEN_QOBSERVE_CONCURRENT_THREADS");
  admin->remove(b);
  admin.reset();
  // A new administrator is needed for the unset variable to take effect. Diagnostics are still on,
  // but without a count there is no info line.
  admin = make_admin();
  testing::internal::CaptureStderr();
  admin->add(a);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Two init cycles build two administrators; a fork still returns (a second
// registration of the handlers would wait on the held lock).
TEST(ObserverAdminFork, HandlersOnceAcrossCycles) {
  auto admin = make_admin();
  admin.reset();
  admin = make_admin();
  auto r = boost::make_shared<recorder>();
  admin->add(r);
  // Both counts are saved just before the fork, so the differences afterwards belong to the fork
  // handlers alone.
  int const removals = fake_kvo::removals;
  int const installs = fake_kvo::installs;

  // Each check in the child has an exit status of its own, 2 to 6, so a failure names the step
  // that went wrong.
  auto child = ku_test::run_in_child([&] {
    // Disabled for good: nothing is delivered, the helper does nothing, the
    // bypass allocation still works and the copy is dropped without waiting.
    if (fake_kvo::callback.load() != nullptr) ::_exit(2);
    // The callback is gone in the child, so the dispatcher is called directly to show that it
    // ignores events by itself.
    QObserverAdmin::kvo_dispatch(fake_kvo::event(kvoMalloc, 0));
    if (!r->seen().empty()) ::_exit(3);
    if (QObserverAdmin_helper::add(obs_type(new recorder))) ::_exit(4);
    void* p = ku::mem::QObserverAdmin_bypass_malloc(64);
    if (!p) ::_exit(5);
    ku::mem::QObserverAdmin_bypass_free(p);
    admin.reset();
    // The child may build an administrator of its own.
    auto own = ku::mem::detail::QObserverAdmin_api_init(true);
    if (!own) ::_exit(6);
    own->add(obs_type(new recorder));
    own.reset();
  });
  EXPECT_TRUE(child.exited_with(0)) << child.status << child.stderr_text;
  // Off for the fork, on again in the parent.
  EXPECT_EQ(fake_kvo::removals, removals + 1);
  // What the child's own administrator installs changes only the child's copy of the counters, so
  // the parent sees exactly one removal and one install.
  EXPECT_EQ(fake_kvo::installs, installs + 1);
  EXPECT_EQ(fake_kvo::callback.load(), &QObserverAdmin::kvo_dispatch);
}

// A hook that forks: the child, inside a delivery of the parent's
// administrator, can build and destroy an administrator of its own.
TEST(ObserverAdminFork, ForkInsideADelivery) {
  auto admin = make_admin();
  class forker : public ku::mem::QObserverBase {
   public:
    void malloc_pre(kvoEventArgs const&) override {
      // The fork happens while kvo_dispatch is still running the parent's hook, so the child
      // inherits a delivery in progress. Building, using and destroying its own administrator must
      // not wait for that delivery.
      child = ku_test::run_in_child([] {
        auto own = ku::mem::detail::QObserverAdmin_api_init(true);
        if (!own) ::_exit(2);
        own->add(obs_type(new recorder));
        fake_kvo::emit(fake_kvo::event(kvoMalloc, 1));
        own.reset();
      });
    }
    ku_test::child_outcome child;
  };
  auto f = boost::make_shared<forker>();
  admin->add(f);
  fake_kvo::emit(fake_kvo::event(kvoMalloc, 0));
  EXPECT_TRUE(f->child.exited_with(0)) << f->child.status << f->child.stderr_text;
}

// The other thread changes the set without pause, so forks fall at arbitrary points of add, emit
// and remove. If a child inherited the lock in a held state, its helper call would block and
// waitpid would never return.
TEST(ObserverAdminFork, ForkWhileTheSetChanges) {
  auto admin = make_admin();
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    while (!stop) {
      auto r = boost::make_shared<recorder>();
      admin->add(r);
      fake_kvo::emit(fake_kvo::event(kvoMalloc, 0));
      admin->remove(r);
    }
  });
  for (int i = 0; i < 50; ++i) {
    pid_t pid = ::fork();
    // The inherited administrator is disabled, so the helper must return false, which becomes exit
    // status 0. The empty pointer spares the child an allocation for the argument.
    if (pid == 0) ::_exit(QObserverAdmin_helper::add(obs_type()) ? 1 : 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  stop = true;
  changer.join();
}

TEST(ObserverAdminLifetime, DestructionWaitsForDeliveriesInFlight) {
  auto admin = make_admin();
  auto gate = boost::make_shared<gate_observer>();
  // A plain pointer keeps the gate reachable after the test gives up its reference. It is valid
  // only while the set still owns the gate.
  gate_observer* const held = gate.get();
  admin->add(gate);
  kvoEventCallback const cb = fake_kvo::callback.load();
  std::thread delivering([cb] { cb(fake_kvo::event(kvoMalloc, 0)); });
  held->wait_inside(1);
  gate.reset();  // the set now holds the only reference

  std::atomic<bool> destroyed{false};
  // The reset runs on a thread of its own because it blocks until the delivery ends, and the test
  // must stay free to open the gate.
  std::thread destroying([&] {
    admin.reset();
    destroyed = true;
  });
  // Gives a destructor that does not wait time to finish and be noticed. A slow machine can hide
  // such a fault here but cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(destroyed);  // the delivery still walks the set
  held->open();
  delivering.join();
  destroying.join();
  EXPECT_TRUE(destroyed);
}

// Everything that may still be called after the administrator is gone: a late event is ignored,
// the helpers return false, and the bypass functions go on allocating.
TEST(ObserverAdminLifetime, SafeAfterDestruction) {
  auto admin = make_admin();
  auto r = boost::make_shared<recorder>();
  admin->add(r);
  admin.reset();
  EXPECT_EQ(fake_kvo::callback.load(), nullptr);
  QObserverAdmin::kvo_dispatch(fake_kvo::event(kvoMalloc, 0));
  EXPECT_TRUE(r->seen().empty());
  EXPECT_FALSE(QObserverAdmin_helper::add(r));
  EXPECT_FALSE(QObserverAdmin_helper::remove(r));
  std::bitset<4> mask(7);
  r->collect_stacks(mask);
  void* p = ku::mem::QObserverAdmin_bypass_calloc(4, 8);
  ASSERT_NE(p, nullptr);
  // The same block passes through all three bypass calls: 4 times 8 is 32 bytes, grown to 128,
  // then freed.
  p = ku::mem::QObserverAdmin_bypass_realloc(p, 128);
  ASSERT_NE(p, nullptr);
  ku::mem::QObserverAdmin_bypass_free(p);
}

// Events on many threads while observers come and go (for TSan and ASan).
TEST(ObserverAdminLifetime, ConcurrentDeliveryAndChanges) {
  auto admin = make_admin();
  auto keep = boost::make_shared<recorder>();
  // Stays in the set throughout, so the churn below never empties it and the callback is not taken
  // out and put back on each turn.
  admin->add(keep);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      while (!stop) QObserverAdmin::kvo_dispatch(fake_kvo::event(kvoFree, 1));
    });
  for (int i = 0; i < 300; ++i) {
    auto r = boost::make_shared<recorder>();
    admin->add(r);
    admin->remove(r);
  }
  // The churn can end before a delivering thread has run at all.
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The time limit turns a delivery that never arrives into a failed check below instead of an
  // endless loop.
  while (keep->seen().empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(keep->seen().empty());
  // Removing the last observer is where a dropped event becomes fatal, so this also shows that the
  // six threads never ran out of records.
  admin->remove(keep);
}

}  // namespace

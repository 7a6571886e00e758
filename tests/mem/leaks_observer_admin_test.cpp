// Leak observers behind a real administrator, fed by a stand-in library:
// the process-wide stack mask and events delivered to two observers at once.
#include "ku/mem/QObserverAdmin.hpp"
#include "ku/mem/leaks_observer.hpp"
#include "mem/fake_kvo.hpp"
#include "mem/leaks_events.hpp"
#include "support/looping_threads.hpp"
#include "support/own_process.hpp"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using ku::mem::QObserver_bypass_allocator;
using ku::mem::detail::LeaksObserver;
using ku_test::addr;
using ku_test::fake_stack;

using observer = LeaksObserver<QObserver_bypass_allocator>;

class LeaksObserverAdmin : public testing::Test {
 protected:
  static void SetUpTestSuite() { fake_kvo::install(); }
  void SetUp() override {
    admin = ku::mem::detail::QObserverAdmin_api_init(true);
    ASSERT_TRUE(admin);
  }

  static std::uint32_t live_at(observer& obs, void* frame0) {
    obs.observe(false);
    std::vector<ku::mem::leaks::callsite> sites;
    obs.snapshot(sites);
    obs.observe(true);
    for (auto const& s : sites)
      if (s.first[0] == frame0) return s.second.live_blocks;
    return 0;
  }

  boost::shared_ptr<ku::mem::QObserverAdmin> admin;
};

TEST_F(LeaksObserverAdmin, StacksStayOnWhileAnyObserverRecords) {
  auto first = boost::make_shared<observer>();
  auto second = boost::make_shared<observer>();
  ku::mem::QObserverAdmin_helper::add(first);
  ku::mem::QObserverAdmin_helper::add(second);
  first->observe(true);
  EXPECT_EQ(fake_kvo::mask, 7u);
  second->observe(true);
  first->observe(false);
  EXPECT_EQ(fake_kvo::mask, 7u) << "the second observer still records";
  first->observe(true);
  first->observe(false);
  second->observe(false);
  EXPECT_EQ(fake_kvo::mask, 0u);

  // Leaving the set stops recording (disconnect), and gives the share back.
  first->observe(true);
  ku::mem::QObserverAdmin_helper::remove(first);
  EXPECT_EQ(fake_kvo::mask, 0u);
  ku::mem::QObserverAdmin_helper::remove(second);
}

TEST_F(LeaksObserverAdmin, TwoRecordingObserversSeeEveryCallOnce) {
  auto first = boost::make_shared<observer>();
  auto second = boost::make_shared<observer>();
  ku::mem::QObserverAdmin_helper::add(first);
  ku::mem::QObserverAdmin_helper::add(second);
  first->observe(true);
  second->observe(true);
  fake_stack const at_malloc(0x1000), at_realloc(0x2000);

  ku_test::raise_call(kvoMalloc, ku_test::malloc_done(nullptr, 16, &at_malloc), addr(0x10));
  ku_test::raise_call(kvoMalloc, ku_test::malloc_done(nullptr, 16, &at_malloc), addr(0x20));
  kvoEventArgs grow = ku_test::with_stack(ku_test::free_of(addr(0x10)), &at_realloc);
  grow.size = 64;
  ku_test::raise_call(kvoRealloc, grow, addr(0x30));
  ku_test::raise_call(kvoFree, ku_test::free_of(addr(0x20)), nullptr);
  for (auto* o : {first.get(), second.get()}) {
    EXPECT_EQ(live_at(*o, at_malloc.frames[0]), 0u);
    EXPECT_EQ(live_at(*o, at_realloc.frames[0]), 1u);
  }

  // The second leaves between a realloc's two events: the first goes on
  // exactly; the second's holder goes with the second.
  kvoEventArgs again = ku_test::with_stack(ku_test::free_of(addr(0x30)), &at_malloc);
  again.size = 128;
  kvoEvent e{kvoRealloc, 0, again};
  fake_kvo::emit(e);
  ku::mem::QObserverAdmin_helper::remove(second);
  e.phase = 1;
  e.args.result = addr(0x40);
  fake_kvo::emit(e);
  EXPECT_EQ(live_at(*first, at_realloc.frames[0]), 0u);
  EXPECT_EQ(live_at(*first, at_malloc.frames[0]), 1u);
  ku::mem::detail::LOstats s{};
  first->get_stats(s);
  EXPECT_EQ(s.blocks, 1u);
  ku::mem::QObserverAdmin_helper::remove(first);
  EXPECT_EQ(e.args.scratch, nullptr);
}

// Threads inside allocation events while observers come and go, and while
// the process forks: nobody waits for ever and no observer is used after it
// is gone (the sanitizer builds check the second).
void event_round(int t, long i) {
  fake_stack const here(0x1000 * (t + 1));
  void* const p = addr((t + 1) * 0x1000000 + (i % 64) * 16);
  ku_test::raise_call(kvoMalloc, ku_test::malloc_done(nullptr, 16, &here), p);
  kvoEventArgs grow = ku_test::with_stack(ku_test::free_of(p), &here);
  grow.size = 32;
  ku_test::raise_call(kvoRealloc, grow, p);
  ku_test::raise_free(p);
}

TEST_F(LeaksObserverAdmin, ObserversComeAndGoWhileThreadsAreInsideEvents) {
  ku_test::looping_threads threads(4, &event_round);
  for (int round = 0; round < 200; ++round) {
    auto obs = boost::make_shared<observer>();
    ku::mem::QObserverAdmin_helper::add(obs);
    obs->observe(true);
    threads.wait_rounds(4);
    ku::mem::QObserverAdmin_helper::remove(obs);
    ku::mem::detail::LOstats s{};
    obs->get_stats(s);
    EXPECT_FALSE(s.observing);
    EXPECT_LE(s.blocks, 4u * 64u);
  }
}

TEST_F(LeaksObserverAdmin, AForkWhileThreadsAreInsideEventsLeavesTheChildFree) {
  auto obs = boost::make_shared<observer>();
  ku::mem::QObserverAdmin_helper::add(obs);
  obs->observe(true);
  ku_test::looping_threads threads(4, &event_round);
  for (int round = 0; round < 20; ++round) {
    threads.wait_rounds(4);
    ku_test::in_own_process([&] {
      // No events reach the child; its observer starts afresh and leaving
      // the administrator is a no-op there.
      obs->observe(false);
      std::vector<ku::mem::leaks::callsite> sites;
      obs->snapshot(sites);
      EXPECT_TRUE(sites.empty());
      EXPECT_FALSE(ku::mem::QObserverAdmin_helper::remove(obs));
    });
  }
  ku::mem::QObserverAdmin_helper::remove(obs);
}

}  // namespace

// Leak observers behind a real administrator, fed by a stand-in library:
// the process-wide stack mask and events delivered to two observers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ku/mem/QObserverAdmin.hpp"
#include "ku/mem/leaks_observer.hpp"
#include "mem/leaks_events.hpp"

namespace {

using ku::mem::QObserver_bypass_allocator;
using ku::mem::detail::LeaksObserver;
using ku_test::addr;
using ku_test::fake_stack;

std::atomic<kvoEventCallback> callback{nullptr};
std::atomic<unsigned long> mask{0};
std::atomic<int> mask_calls{0};

void stand_in_set_event(kvoEventCallback c) { callback = c; }
void stand_in_collect_stacks(std::bitset<4>& m) {
  mask = m.to_ulong();
  ++mask_calls;
}
void* stand_in_malloc(std::size_t n) { return std::malloc(n); }
void* stand_in_calloc(std::size_t c, std::size_t n) { return std::calloc(c, n); }
void* stand_in_realloc(void* p, std::size_t n) { return std::realloc(p, n); }
void stand_in_free(void* p) { std::free(p); }

void* find(char const* name) {
  struct entry {
    char const* name;
    void* fn;
  };
  static entry const entries[] = {
      {"kvo_set_event_fcnP", reinterpret_cast<void*>(&stand_in_set_event)},
      {"kvo_collect_stacks", reinterpret_cast<void*>(&stand_in_collect_stacks)},
      {"kvo_malloc_bypass", reinterpret_cast<void*>(&stand_in_malloc)},
      {"kvo_calloc_bypass", reinterpret_cast<void*>(&stand_in_calloc)},
      {"kvo_realloc_bypass", reinterpret_cast<void*>(&stand_in_realloc)},
      {"kvo_free_bypass", reinterpret_cast<void*>(&stand_in_free)},
  };
  for (entry const& e : entries)
    if (std::strcmp(e.name, name) == 0) return e.fn;
  return nullptr;
}

using observer = LeaksObserver<QObserver_bypass_allocator>;

class LeaksObserverAdmin : public testing::Test {
 protected:
  static void SetUpTestSuite() { ku::mem::detail::set_instrumentation_finder_(&find); }
  void SetUp() override {
    admin = ku::mem::detail::QObserverAdmin_api_init(true);
    ASSERT_TRUE(admin);
  }

  // One call as the library reports it: both events through one record.
  static void call(kvoEventKind kind, kvoEventArgs args, void* result) {
    kvoEvent e{kind, 0, args};
    e.args.result = nullptr;
    e.args.scratch = nullptr;
    if (kvoEventCallback c = callback.load()) c(e);
    e.phase = 1;
    e.args.result = result;
    if (kvoEventCallback c = callback.load()) c(e);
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
  int const calls = mask_calls;
  first->observe(true);
  EXPECT_EQ(mask, 7u);
  second->observe(true);
  first->observe(false);
  EXPECT_EQ(mask, 7u) << "the second observer still records";
  first->observe(true);
  first->observe(false);
  second->observe(false);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(mask_calls - calls, 2) << "only the first start and the last stop reach the library";

  // Leaving the set stops recording (disconnect), and gives the share back.
  first->observe(true);
  ku::mem::QObserverAdmin_helper::remove(first);
  EXPECT_EQ(mask, 0u);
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

  call(kvoMalloc, ku_test::malloc_done(nullptr, 16, &at_malloc), addr(0x10));
  call(kvoMalloc, ku_test::malloc_done(nullptr, 16, &at_malloc), addr(0x20));
  kvoEventArgs grow = ku_test::with_stack(ku_test::free_of(addr(0x10)), &at_realloc);
  grow.size = 64;
  call(kvoRealloc, grow, addr(0x30));
  call(kvoFree, ku_test::free_of(addr(0x20)), nullptr);
  for (auto* o : {first.get(), second.get()}) {
    EXPECT_EQ(live_at(*o, at_malloc.frames[0]), 0u);
    EXPECT_EQ(live_at(*o, at_realloc.frames[0]), 1u);
  }

  // The second leaves between a realloc's two events: the first goes on
  // exactly, and the second's holder never reaches it.
  kvoEventArgs again = ku_test::with_stack(ku_test::free_of(addr(0x30)), &at_malloc);
  again.size = 128;
  kvoEvent e{kvoRealloc, 0, again};
  callback.load()(e);
  ku::mem::QObserverAdmin_helper::remove(second);
  e.phase = 1;
  e.args.result = addr(0x40);
  callback.load()(e);
  EXPECT_EQ(live_at(*first, at_realloc.frames[0]), 0u);
  EXPECT_EQ(live_at(*first, at_malloc.frames[0]), 1u);
  ku::mem::detail::LOstats s{};
  first->get_stats(s);
  EXPECT_EQ(s.blocks, 1u);
  ku::mem::QObserverAdmin_helper::remove(first);
  std::free(e.args.scratch);  // the departed observer's holder, from the stand-in
}

}  // namespace

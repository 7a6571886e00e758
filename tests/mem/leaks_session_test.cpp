// Leak sessions over the memory manager, with a stand-in instrumentation
// library whose events the tests raise by hand (so they run in every build).
#include "ku/mem/leaks_session.hpp"

#include "ku/app/init.hpp"
#include "ku/app/scoped_singleton.hpp"
#include "mem/leaks_events.hpp"
#include "support/own_process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using ku::mem::leaks::callsite;
using ku::mem::leaks::NotAvailable;
using ku::mem::leaks::Session;
using ku_test::addr;
using ku_test::fake_stack;

bool const library_present = (fake_kvo::install(), true);

// Leaves the recording state alone, unlike an observer test would: a snapshot of a recording
// session throws, and one test relies on that.
std::vector<callsite> sites_of(Session& s) {
  std::vector<callsite> out;
  s.snapshot(out);
  return out;
}

// Flushes before reading the capture, since text still in the stdio buffer would be missing from
// it. Takes a plain function pointer, so only lambdas without captures fit.
std::string stdout_of(void (*body)()) {
  testing::internal::CaptureStdout();
  body();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(LeaksSession, NotAvailableWithoutLeakChecking) {
  ASSERT_TRUE(library_present);
  // Asked before the init guard exists, the question itself is an error and not simply answered
  // with false.
  EXPECT_THROW(ku::mem::leaks::is_enabled(), ku::app::not_initialized_exception);
  ::setenv("VORTEN_MEM_MGR", "fastdebug", 1);  // observation without leak checking
  ku::app::init guard;
  EXPECT_FALSE(ku::mem::leaks::is_enabled());
  // A refused Create must also stay silent, so the notice about the first session is not printed
  // for it.
  EXPECT_EQ(stdout_of([] { EXPECT_THROW(Session::Create(), NotAvailable); }), "");
  EXPECT_THROW(Session::Create(), ku::except::IInternalException);
}

TEST(LeaksSession, RecordsOnlyWhileAskedAndStopsForGood) {
  ::setenv("VORTEN_MEM_MGR", "debug", 1);
  ku::app::init guard;
  ASSERT_TRUE(ku::mem::leaks::is_enabled());
  std::unique_ptr<Session> session;
  // Two sessions are created but the notice appears once.
  EXPECT_EQ(stdout_of([] {
              std::unique_ptr<Session> first = Session::Create();
              std::unique_ptr<Session> second = Session::Create();
            }),
            "\n***VT_INFO: FIRST LeaksSession created.\n\n");
  session = Session::Create();
  ASSERT_TRUE(session->isOK());
  fake_stack const here(0x1000);
  ku_test::raise_malloc(addr(0x10), 16, here);  // not recording yet
  EXPECT_FALSE(session->observe(true));
  EXPECT_EQ(fake_kvo::mask, 7u);
  ku_test::raise_malloc(addr(0x20), 16, here);
  ku_test::raise_malloc(addr(0x30), 64, here);
  ku_test::raise_free(addr(0x20));
  EXPECT_THROW(sites_of(*session), ku::mem::leaks::SnapshotWhileActive);
  EXPECT_TRUE(session->observe(false));
  EXPECT_EQ(fake_kvo::mask, 0u);
  // Only 0x30 is left: 0x10 came before recording began and 0x20 was freed.
  auto const sites = sites_of(*session);
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].second.live_blocks, 1u);
  EXPECT_EQ(sites[0].second.largest_size, 64u);

  session->observe(true);
  // Stopped while still recording, so stop() has to end the recording as well as detach the
  // session.
  EXPECT_TRUE(session->stop());
  EXPECT_FALSE(session->isOK());
  EXPECT_EQ(fake_kvo::callback.load(), nullptr) << "the last observer left";
  // Stopping twice is allowed and reports success again.
  EXPECT_TRUE(session->stop());
  // A stopped session keeps its figures and records no more.
  EXPECT_FALSE(session->observe(true));
  EXPECT_EQ(fake_kvo::mask, 0u);
  EXPECT_EQ(sites_of(*session).size(), 1u);
}

TEST(LeaksSession, TwoSessionsRecordSideBySide) {
  ::setenv("VORTEN_MEM_MGR", "leakcheck", 1);
  ku::app::init guard;
  auto first = Session::Create();
  auto second = Session::Create();
  first->observe(true);
  second->observe(true);
  fake_stack const a(0x1000), b(0x2000);
  ku_test::raise_malloc(addr(0x10), 16, a);
  kvoEventArgs grow = ku_test::with_stack(ku_test::free_of(addr(0x10)), &b);
  grow.size = 32;
  ku_test::raise_call(kvoRealloc, grow, addr(0x40));
  first->observe(false);
  // Must take back only the first session's share of the stack mask, as the second goes on needing
  // frames.
  first->stop();
  EXPECT_EQ(fake_kvo::mask, 7u) << "the second session still records";
  ku_test::raise_malloc(addr(0x50), 8, a);
  second->observe(false);
  auto const seconds = sites_of(*second);
  // The second session has the moved block at b and the later malloc at a. The first stopped
  // before that malloc and saw the realloc empty site a, so it lists b alone.
  ASSERT_EQ(seconds.size(), 2u);
  EXPECT_EQ(seconds[0].second.live_blocks, 1u);
  EXPECT_EQ(seconds[1].second.live_blocks, 1u);
  auto const firsts = sites_of(*first);
  ASSERT_EQ(firsts.size(), 1u);
  EXPECT_EQ(firsts[0].first[0], b.frames[0]);
}

// The child inherits a session that was recording, with one block in it. There it must read as
// empty, stop without trouble and be destroyed.
TEST(LeaksSession, AForkedChildGetsNoSessionAndLetsAnInheritedOneGo) {
  ::setenv("VORTEN_MEM_MGR", "debug", 1);
  ku::app::init guard;
  auto inherited = Session::Create();
  inherited->observe(true);
  ku_test::raise_malloc(addr(0x10), 16, fake_stack(0x1000));
  ku_test::in_own_process([&] {
    EXPECT_THROW(Session::Create(), NotAvailable);
    inherited->observe(false);
    EXPECT_TRUE(sites_of(*inherited).empty());
    EXPECT_TRUE(inherited->stop());
    inherited.reset();
  });
  inherited->observe(false);
  // The child's stop and reset acted on its own copy, so the parent's session still has its block.
  EXPECT_EQ(sites_of(*inherited).size(), 1u);
}

}  // namespace

/*
 * Feeds hand-made allocation events straight into an observer's hooks and checks what it then
 * holds: sites from a snapshot, block counts from its statistics, and the error lines it writes to
 * stderr. No administrator or callback stands in between, so a test decides the exact order of
 * before- and after-events, including orders that are rare in a real run. Most cases use the
 * standard allocator; others pass one that fails on request, or one that stops a thread in the
 * middle of an insertion. A snapshot needs recording to be off and also writes out pending error
 * counts, so tests of error text take theirs inside a stderr capture.
 */
#include "ku/mem/leaks_observer.hpp"

#include "ku/test/whoopsiecator.hpp"
#include "mem/leaks_events.hpp"
#include "support/own_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using ku::mem::detail::LeaksObserver;
using ku::mem::detail::LOstats;
using ku::mem::leaks::callsite;
using ku::mem::leaks::CSinfo;
using ku_test::addr;
using ku_test::fake_stack;
using ku_test::free_of;
using ku_test::malloc_done;

using plain_observer = LeaksObserver<std::allocator>;
using failing_observer = LeaksObserver<ku::test::whoopsiecator>;

// Switches recording off for the snapshot, which would throw otherwise, and then puts back the
// state it found, so a test may call it in mid-session. An allocation reported by another thread
// in that gap goes unrecorded, hence worker threads have to be joined first.
template <class Observer>
std::vector<callsite> sites_of(Observer& obs) {
  bool const was = obs.observe(false);
  std::vector<callsite> out;
  obs.snapshot(out);
  obs.observe(was);
  return out;
}

// Leaves recording as it is, unlike sites_of, so `observing` in the result shows the state the
// test itself set up.
template <class Observer>
LOstats stats_of(Observer& obs) {
  LOstats s{};
  obs.get_stats(s);
  return s;
}

void expect_info(CSinfo const& info, std::uint32_t live, std::uint64_t smallest,
                 std::uint64_t largest) {
  EXPECT_EQ(info.live_blocks, live);
  EXPECT_EQ(info.smallest_size, smallest);
  EXPECT_EQ(info.largest_size, largest);
}

TEST(LeaksObserver, TwoBlocksOfOneStackShareASiteThatGoesWithTheirFrees) {
  plain_observer obs;
  fake_stack const here(0x1000);
  // observe() returns the previous state: false here, as a new observer does not record until told
  // to.
  EXPECT_FALSE(obs.observe(true));
  obs.malloc_post(malloc_done(addr(0x10), 16, &here));
  obs.malloc_post(malloc_done(addr(0x20), 64, &here));

  auto sites = sites_of(obs);
  ASSERT_EQ(sites.size(), 1u);
  // Traces are compared through operator< alone: equal means that neither sorts before the other.
  EXPECT_FALSE(sites[0].first < here.trace() || here.trace() < sites[0].first);
  expect_info(sites[0].second, 2, 16, 64);
  CSinfo info{};
  // The lookup goes by block address but answers for the whole site: 0x20 has 64 bytes, yet the
  // result shows both blocks and the range 16 to 64. It works while recording is on.
  ASSERT_TRUE(obs.get_callsite_info(addr(0x20), info));
  expect_info(info, 2, 16, 64);

  obs.free_pre(free_of(addr(0x10)));
  obs.free_pre(free_of(addr(0x20)));
  // Once the last of its blocks is freed the site itself must go, not stay behind with a count of
  // zero.
  EXPECT_TRUE(sites_of(obs).empty());
  EXPECT_FALSE(obs.get_callsite_info(addr(0x20), info));
  LOstats const s = stats_of(obs);
  EXPECT_TRUE(s.observing);
  EXPECT_EQ(s.call_sites, 0u);
  EXPECT_EQ(s.blocks, 0u);
}

// The calloc block counts as 10 * 8 = 80 bytes. Were the count ignored, 8 would become the
// smallest size instead of 20. Of the mallocs after it, 100 raises the upper bound, 50 changes
// neither bound and 20 lowers the lower one.
TEST(LeaksObserver, SizesFollowCallocCountsAndTheSmallestAndLargestBlock) {
  plain_observer obs;
  fake_stack const here(0x1000);
  obs.observe(true);
  obs.calloc_post(ku_test::calloc_done(addr(0x10), 10, 8, &here));
  obs.malloc_post(malloc_done(addr(0x20), 100, &here));
  obs.malloc_post(malloc_done(addr(0x30), 50, &here));
  obs.malloc_post(malloc_done(addr(0x40), 20, &here));
  auto const sites = sites_of(obs);
  ASSERT_EQ(sites.size(), 1u);
  expect_info(sites[0].second, 4, 20, 100);
}

// Each event lacks just one thing that a record needs: recording switched on, a result, or stack
// frames. The last two carry a full block and stack but arrive through hooks that must not record,
// so a mix-up of hooks would show up as a block.
TEST(LeaksObserver, RecordsNothingWithoutAResultFramesOrRecording) {
  plain_observer obs;
  fake_stack const here(0x1000);
  obs.malloc_post(malloc_done(addr(0x10), 16, &here));  // not recording yet
  obs.observe(true);
  obs.malloc_post(malloc_done(nullptr, 16, &here));
  // A null stack leaves the frame count at zero, so there is no site to charge the block to.
  obs.malloc_post(malloc_done(addr(0x20), 16, nullptr));
  obs.calloc_post(ku_test::calloc_done(nullptr, 2, 8, &here));
  // Hooks the observer leaves to its base.
  obs.malloc_pre(malloc_done(addr(0x30), 16, &here));
  obs.free_post(malloc_done(addr(0x30), 16, &here));
  EXPECT_EQ(stats_of(obs).blocks, 0u);
  EXPECT_TRUE(sites_of(obs).empty());
}

// Switching recording off stops new entries only. Frees must still be taken in, or blocks released
// during a pause would be listed as leaks later on.
TEST(LeaksObserver, FreesAreProcessedWhileNotRecording) {
  plain_observer obs;
  fake_stack const here(0x1000);
  obs.observe(true);
  obs.malloc_post(malloc_done(addr(0x10), 16, &here));
  obs.malloc_post(malloc_done(addr(0x20), 16, &here));
  obs.observe(false);
  obs.free_pre(free_of(addr(0x10)));
  // Freeing null and freeing an unknown address are both ordinary events and must leave the counts
  // alone.
  obs.free_pre(free_of(nullptr));
  obs.free_pre(free_of(addr(0x999)));  // never tracked
  auto const sites = sites_of(obs);
  ASSERT_EQ(sites.size(), 1u);
  expect_info(sites[0].second, 1, 16, 16);
}

// Reports 0x10 three times without a free. The repeat from the same stack keeps the live count at
// 1 but widens the sizes to 16..32; the one from another stack creates a site with size 48 and no
// live block. Those two repeats make up the "occured 2".
TEST(LeaksObserver, AnAddressReportedTwiceCountsAnErrorAndLeavesTheNewSiteEmpty) {
  plain_observer obs;
  fake_stack const first(0x1000), second(0x2000);
  obs.observe(true);
  obs.malloc_post(malloc_done(addr(0x10), 16, &first));
  obs.malloc_post(malloc_done(addr(0x10), 32, &first));
  obs.malloc_post(malloc_done(addr(0x10), 48, &second));
  obs.observe(false);

  // Capturing starts right before the snapshot because that call writes the errors counted so far;
  // the hooks only count them.
  testing::internal::CaptureStderr();
  std::vector<callsite> sites;
  obs.snapshot(sites);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "QLEAKS ERR: (occured 2): Allocation: given pointer is already observed\n");
  ASSERT_EQ(sites.size(), 2u);
  expect_info(sites[0].second, 1, 16, 32);  // sizes move with the duplicate too
  expect_info(sites[1].second, 0, 48, 48);
  CSinfo info{};
  // The address still leads to the first site, so a later free would be charged there and not to
  // the empty one.
  ASSERT_TRUE(obs.get_callsite_info(addr(0x10), info));
  expect_info(info, 1, 16, 32);  // the first entry stays
}

// Of four reports of one address the first is tracked and the other three are counted as errors.
// The first flush writes that 3 and clears it, so the second adds nothing.
TEST(LeaksObserver, FlushWritesEachCountOnceAndASnapshotWhileRecordingThrows) {
  plain_observer obs;
  fake_stack const here(0x1000);
  obs.observe(true);
  for (int i = 0; i < 4; ++i) obs.malloc_post(malloc_done(addr(0x10), 16, &here));
  std::vector<callsite> sites;
  // The same exception is caught by its own type and by the library's base type. A refused
  // snapshot leaves the error count untouched, as the flush below still reports all 3.
  EXPECT_THROW(obs.snapshot(sites), ku::mem::leaks::SnapshotWhileActive);
  EXPECT_THROW(obs.snapshot(sites), ku::except::IInternalException);

  testing::internal::CaptureStderr();
  obs.flush_errors();
  obs.flush_errors();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "QLEAKS ERR: (occured 3): Allocation: given pointer is already observed\n");
}

// Copying through clone() and throwing through rethrow() must both keep the dynamic type; slicing
// to a base would break handlers that catch SnapshotWhileActive after the exception was carried
// elsewhere.
TEST(LeaksObserver, SnapshotWhileActiveCopiesAndRethrowsItself) {
  ku::mem::leaks::SnapshotWhileActive const e;
  std::unique_ptr<boost::exception_detail::clone_base const> copy(e.clone());
  EXPECT_NE(dynamic_cast<ku::mem::leaks::SnapshotWhileActive const*>(copy.get()), nullptr);
  EXPECT_THROW(e.rethrow(), ku::mem::leaks::SnapshotWhileActive);
  EXPECT_THROW(e.rethrow(), std::exception);
}

// The sizes 1, 2 and 3 serve as labels for a, b and c. The expected order is c, b, a: a prefix
// sorts before the longer trace, and 0x1000 before 0x3000, whatever the order of recording.
TEST(LeaksObserver, SnapshotListsSitesInTraceOrder) {
  plain_observer obs;
  fake_stack const a(0x3000), b(0x1000), c(0x1000, 3);  // c is a proper prefix of b
  obs.observe(true);
  obs.malloc_post(malloc_done(addr(0x10), 1, &a));
  obs.malloc_post(malloc_done(addr(0x20), 2, &b));
  obs.malloc_post(malloc_done(addr(0x30), 3, &c));
  auto const sites = sites_of(obs);
  ASSERT_EQ(sites.size(), 3u);
  EXPECT_EQ(sites[0].second.largest_size, 3u);
  EXPECT_EQ(sites[1].second.largest_size, 2u);
  EXPECT_EQ(sites[2].second.largest_size, 1u);
  EXPECT_EQ(sites[0].first.size(), 3u);
}

// Realloc cases: the block's site after realloc(ptr, size) -> result.
struct realloc_case {
  char const* name;
  bool tracked;  // ptr was recorded by malloc from `origin`
  bool null_ptr;
  // Zero together with a null result means the block was freed, not that the call failed.
  std::size_t size;
  bool fails;  // result null
  bool moves;  // result differs from ptr
  // Sites in the snapshot afterwards; a site that lost its only block is not listed, so a
  // successful move leaves 1 and not 2.
  int sites_after;
  std::uint64_t origin_live;   // live blocks of the malloc site after
  std::uint64_t realloc_live;  // of the realloc site after
};

class LeaksObserverRealloc : public testing::TestWithParam<realloc_case> {};

// Runs one realloc per row, with the malloc at stack 0x1000 and the realloc at 0x2000, so the
// first frame of a site tells which call now owns the block.
TEST_P(LeaksObserverRealloc, MovesTheBlockToTheRightSite) {
  realloc_case const& c = GetParam();
  plain_observer obs;
  fake_stack const origin(0x1000), at_realloc(0x2000);
  obs.observe(true);
  void* const old_block = addr(0x10);
  if (c.tracked) obs.malloc_post(malloc_done(old_block, 16, &origin));
  void* const ptr = c.null_ptr ? nullptr : old_block;
  // `fails` takes precedence over `moves`: a failed call returns null wherever the block might
  // have gone.
  void* const result = c.fails ? nullptr : (c.moves ? addr(0x50) : old_block);
  ku_test::realloc_events(obs, ptr, c.size, result, &at_realloc);

  auto const sites = sites_of(obs);
  ASSERT_EQ(static_cast<int>(sites.size()), c.sites_after);
  std::map<std::uintptr_t, std::uint64_t> live;
  for (auto const& s : sites)
    live[reinterpret_cast<std::uintptr_t>(s.first[0])] = s.second.live_blocks;
  // Indexing the map yields 0 for a site that is missing from the snapshot, which is what rows
  // with a live count of 0 expect.
  EXPECT_EQ(live[0x1000], c.origin_live);
  EXPECT_EQ(live[0x2000], c.realloc_live);
  LOstats const s = stats_of(obs);
  EXPECT_EQ(s.blocks, c.origin_live + c.realloc_live);
  // Only a call that left a block behind has something to look up. That block is alone on the
  // realloc site, so the site's largest size equals the requested one.
  if (result != nullptr && c.size != 0) {
    CSinfo info{};
    ASSERT_TRUE(obs.get_callsite_info(result, info));
    EXPECT_EQ(info.largest_size, c.size);
  }
}

// "fails" and "to_size_zero" differ only in the size: with 100 the block returns to its malloc
// site, with 0 it is gone. The untracked rows show that a successful realloc is recorded even when
// its old block was never seen, while a failed one records nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeaksObserverRealloc,
    testing::Values(realloc_case{"grow_in_place", true, false, 100, false, false, 1, 0, 1},
                    realloc_case{"grow_and_move", true, false, 100, false, true, 1, 0, 1},
                    realloc_case{"fails", true, false, 100, true, false, 1, 1, 0},
                    realloc_case{"to_size_zero", true, false, 0, true, false, 0, 0, 0},
                    realloc_case{"of_null", false, true, 100, false, true, 1, 0, 1},
                    realloc_case{"untracked_block", false, false, 100, false, true, 1, 0, 1},
                    realloc_case{"untracked_block_fails", false, false, 100, true, false, 0, 0, 0}),
    [](testing::TestParamInfo<realloc_case> const& row) { return std::string(row.param.name); });

// The before-event takes 0x10 out of the table, then a malloc from another stack reports the same
// address, and only then does the realloc fail. Putting the old entry back would track one address
// twice, so the newer entry stays and the collision is counted.
TEST(LeaksObserver, ARestoredBlockFoundTrackedAgainCountsAnErrorAndKeepsTheCountsTrue) {
  plain_observer obs;
  fake_stack const origin(0x1000), other(0x3000);
  obs.observe(true);
  obs.malloc_post(malloc_done(addr(0x10), 16, &origin));
  ku_test::realloc_events(obs, addr(0x10), 100, nullptr, &origin, [&](kvoEventArgs&) {
    obs.malloc_post(malloc_done(addr(0x10), 8, &other));
  });
  obs.observe(false);
  testing::internal::CaptureStderr();
  std::vector<callsite> sites;
  obs.snapshot(sites);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "QLEAKS ERR: (occured 1): Failed realloc: restoring original pointer: already "
            "observed\n");
  ASSERT_EQ(sites.size(), 1u);  // the origin site went with its count
  expect_info(sites[0].second, 1, 8, 8);
}

// Both observers handle the same event record, so neither may keep its saved entry in the record's
// scratch slot: the second would overwrite the first's. Each must find its own again, even when
// the after-events arrive in reverse order.
TEST(LeaksObserver, TwoObserversOfOneReallocKeepTheirOwnHolders) {
  plain_observer first, second;
  fake_stack const origin(0x1000), at_realloc(0x2000);
  for (auto* o : {&first, &second}) {
    o->observe(true);
    o->malloc_post(malloc_done(addr(0x10), 16, &origin));
  }
  kvoEventArgs a = ku_test::with_stack(free_of(addr(0x10)), &at_realloc);
  a.size = 64;
  first.realloc_pre(a);
  second.realloc_pre(a);
  a.result = addr(0x50);
  second.realloc_post(a);  // in the other order, as a changed set may deliver
  first.realloc_post(a);
  EXPECT_EQ(a.scratch, nullptr) << "the slot all observers share is left alone";
  for (auto* o : {&first, &second}) {
    auto const sites = sites_of(*o);
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0].first[0], at_realloc.frames[0]);
    expect_info(sites[0].second, 1, 64, 64);
  }
}

// Covers both halves: an after-event whose before-event was not seen, and a before-event whose
// after-event never comes.
TEST(LeaksObserver, AnEventHalfSeenLeavesNoHolderBehindAndNoCountWrong) {
  fake_stack const origin(0x1000), at_realloc(0x2000);
  kvoEventArgs a = ku_test::with_stack(free_of(addr(0x10)), &at_realloc);
  a.size = 64;
  plain_observer later;
  later.observe(true);
  {
    // A session ends between a realloc's two events (its holder goes with
    // it; the sanitizer build checks) and another one sees only the second.
    plain_observer ending;
    ending.observe(true);
    ending.malloc_post(malloc_done(addr(0x10), 16, &origin));
    ending.realloc_pre(a);
  }
  a.result = addr(0x50);
  // With no saved entry to go by, the after-event is treated as a new block: 0x50 with 64 bytes at
  // the realloc stack.
  later.realloc_post(a);
  auto sites = sites_of(later);
  ASSERT_EQ(sites.size(), 1u);
  expect_info(sites[0].second, 1, 64, 64);

  // An after-event that never came: the next call on the same record (the
  // same thread) finds the old holder and gives its count back.
  plain_observer missed;
  missed.observe(true);
  missed.malloc_post(malloc_done(addr(0x10), 16, &origin));
  missed.malloc_post(malloc_done(addr(0x20), 16, &origin));
  kvoEventArgs b = ku_test::with_stack(free_of(addr(0x10)), &at_realloc);
  b.size = 64;
  missed.realloc_pre(b);
  b.ptr = addr(0x20);
  // The first before-event still holds the count of 0x10 on the origin site. This second one has
  // to release it before taking out 0x20; otherwise the origin site would stay listed with a live
  // block that no address leads to.
  missed.realloc_pre(b);
  b.result = addr(0x60);
  missed.realloc_post(b);
  sites = sites_of(missed);
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].first[0], at_realloc.frames[0]);
  expect_info(sites[0].second, 1, 64, 64);
  // Only 0x60 is left: 0x10 was given up with the old holder and 0x20 moved.
  EXPECT_EQ(stats_of(missed).blocks, 1u);
}

// Error lines of the fault-injecting allocator's failures, byte for byte.
TEST(LeaksObserver, FailedTableInsertionsAndHoldersCountTheirErrors) {
  fake_stack const origin(0x1000), elsewhere(0x5000);
  ku::test::whoopsiecator<char> alloc;
  // The observer allocates through `alloc`, so a reset() out here decides which allocation inside
  // the hooks fails next.
  failing_observer obs(alloc);
  obs.observe(true);
  obs.malloc_post(malloc_done(addr(0x10), 16, &origin));
  alloc.reset(0, 0);  // the next allocation fails: the new site's node
  obs.malloc_post(malloc_done(addr(0x20), 16, &elsewhere));
  alloc.reset(0, 0);  // now the realloc holder
  // Failures are switched off between the two events, so just the holder fails and the after-event
  // can still record 0x30.
  ku_test::realloc_events(obs, addr(0x10), 64, addr(0x30), &origin,
                          [&](kvoEventArgs&) { alloc.reset(0, alloc.never); });
  obs.observe(false);
  testing::internal::CaptureStderr();
  std::vector<callsite> sites;
  obs.snapshot(sites);
  // The order of the lines is not the order of the failures: the insertion failed first, yet the
  // realloc line is written first.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "QLEAKS ERR: (occured 1): Realloc: Out_Of_Memory: may forget original allocation if "
            "realloc fails\n"
            "QLEAKS ERR: (occured 1): Allocation: exception: skips given allocation\n");
  ASSERT_EQ(sites.size(), 1u);
  // The range starts at 64 and not 16, although both calls share a stack: the site went with its
  // only block and was created anew for 0x30.
  expect_info(sites[0].second, 1, 64, 64);
  CSinfo info{};
  EXPECT_TRUE(obs.get_callsite_info(addr(0x30), info));
  EXPECT_FALSE(obs.get_callsite_info(addr(0x20), info));
  EXPECT_EQ(stats_of(obs).blocks, 1u);
}

// Every allocation of a fixed script failing in turn: whatever fails, the
// counts stay true and each non-zero counter gives one line.
TEST(LeaksObserver, EveryInjectedFailureKeepsTheTablesConsistent) {
  // Mallocs use the first five stacks in turn; the sixth is kept for reallocs.
  std::vector<fake_stack> stacks;
  for (std::uintptr_t s = 1; s <= 6; ++s) stacks.emplace_back(s << 12);
  std::string all_errors;
  for (std::uint64_t fail_at = 0; fail_at < 60; ++fail_at) {
    SCOPED_TRACE(fail_at);
    ku::test::whoopsiecator<char> alloc(0, fail_at);
    // Opened outside the inner block, so the capture also covers the observer's destruction.
    testing::internal::CaptureStderr();
    {
      failing_observer obs(alloc);
      obs.observe(true);
      // The addresses are distinct, so no duplicate disturbs the counts. Every third step frees an
      // earlier block, such as 0x103 at i = 6. Reallocs come at i = 1, 5, 9, 13, 17 and 21 and
      // fail at 1, 9 and 17; at 5 the block moves to 0x905.
      for (std::uintptr_t i = 0; i < 24; ++i) {
        obs.malloc_post(malloc_done(addr(0x100 + i), 8 + i, &stacks[i % 5]));
        if (i % 3 == 0) obs.free_pre(free_of(addr(0x100 + i / 2)));
        if (i % 4 == 1)
          ku_test::realloc_events(obs, addr(0x100 + i), 200, i % 8 == 1 ? nullptr : addr(0x900 + i),
                                  &stacks[5]);
      }
      // A high `fail_at` may not have been reached yet, and the left-over failure must not strike
      // during the checks.
      alloc.reset(0, alloc.never);
      obs.observe(false);
      std::vector<callsite> sites;
      obs.snapshot(sites);
      std::uint64_t const live = std::accumulate(
          sites.begin(), sites.end(), std::uint64_t{0},
          [](std::uint64_t n, callsite const& s) { return n + s.second.live_blocks; });
      // The live counts of the sites and the number of tracked blocks are kept separately; a
      // failure halfway through an update would make them differ.
      EXPECT_EQ(live, stats_of(obs).blocks);
      for (auto const& s : sites) EXPECT_GE(s.second.live_blocks, 1u);
    }
    std::string const err = testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    for (char const ch : err) lines += ch == '\n';
    EXPECT_LE(lines, 4u) << err;
    // The whole text has to match, so a line with a count of 0 is rejected, while no output at all
    // is accepted.
    EXPECT_THAT(err, testing::MatchesRegex("(QLEAKS ERR: \\(occured [1-9][0-9]*\\): [^\n]+\n)*"));
    all_errors += err;
  }
  // Shows that the sweep really reached both kinds of failure; without this the loop could pass
  // with no fault ever injected.
  EXPECT_THAT(all_errors, testing::HasSubstr("Realloc: Out_Of_Memory"));
  EXPECT_THAT(all_errors, testing::HasSubstr("exception: skips given allocation"));
}

// Each thread has its own stack and address range: 3000 * 16 bytes stay far below the 0x1000000
// between ranges, so no address repeats. Even rounds free their block, which leaves 1500 live
// blocks on each of the four sites.
TEST(LeaksObserver, ThreadsRecordingAndFreeingAtOnceLoseNothing) {
  plain_observer obs;
  obs.observe(true);
  constexpr int threads = 4, rounds = 3000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&obs, t] {
      fake_stack const here(0x1000 * (t + 1));
      for (std::uintptr_t i = 0; i < rounds; ++i) {
        void* const p = addr((t + 1) * 0x1000000 + i * 16);
        obs.malloc_post(malloc_done(p, 16, &here));
        if (i % 2 == 0) obs.free_pre(free_of(p));
      }
    });
  }
  for (auto& w : workers) w.join();
  auto const sites = sites_of(obs);
  ASSERT_EQ(sites.size(), static_cast<std::size_t>(threads));
  for (auto const& s : sites) EXPECT_EQ(s.second.live_blocks, rounds / 2u);
}

// An allocator that can hold a thread inside the observer's lock.
struct gate {
  // Works once: the first allocation to see it set clears it, so others pass straight through.
  static inline std::atomic<bool> armed{false};
  static inline std::atomic<bool> inside{false};
  static inline std::atomic<bool> release{false};
};

template <class T>
struct gated_allocator {
  using value_type = T;
  gated_allocator() = default;
  // Containers convert the allocator to their own node type, which needs this constructor.
  template <class U>
  gated_allocator(gated_allocator<U> const&) noexcept {}
  T* allocate(std::size_t n) {
    // The exchange picks exactly one thread to stop, and `inside` is set only after that, so a
    // waiter that sees it knows the allocation is under way.
    if (gate::armed.exchange(false)) {
      gate::inside = true;
      while (!gate::release) std::this_thread::yield();
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  friend bool operator==(gated_allocator const&, gated_allocator const&) { return true; }
  friend bool operator!=(gated_allocator const&, gated_allocator const&) { return false; }
};

TEST(LeaksObserver, AForkedChildNeitherWaitsForTheLockNorWalksInheritedTables) {
  LeaksObserver<gated_allocator> obs;
  fake_stack const here(0x1000);
  obs.observe(true);
  obs.malloc_post(malloc_done(addr(0x10), 16, &here));
  // Armed only after 0x10 is recorded, so the allocation that stops is the one made by the holder
  // thread.
  gate::armed = true;
  fake_stack const other(0x2000);
  std::thread holder([&] { obs.malloc_post(malloc_done(addr(0x20), 16, &other)); });
  while (!gate::inside) std::this_thread::yield();

  // The other thread is inside the lock, halfway through an insertion.
  ku_test::in_own_process([&] {
    // The holder thread does not exist in the child, so waiting for its lock would never end. The
    // count is 0 although the parent tracks 0x10, because the child starts with empty tables.
    EXPECT_EQ(stats_of(obs).blocks, 0u);
    // Uses the same stack as the inherited block: had the old tables been kept, the site would
    // show 2 live blocks. The gate is already disarmed, so this insertion does not stop.
    obs.malloc_post(malloc_done(addr(0x30), 16, &here));
    obs.observe(false);
    auto const sites = sites_of(obs);
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0].second.live_blocks, 1u);
  });

  gate::release = true;
  holder.join();
  // The parent is untouched by the child: the held insertion finishes and joins the first block.
  EXPECT_EQ(stats_of(obs).blocks, 2u);
}

}  // namespace

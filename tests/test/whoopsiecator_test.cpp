/*
 * Checks an allocator that fails on demand, driven by two counters: how many allocations have
 * succeeded since the last failure, and the count at which the next one fails. A failure sets the
 * first back to 0 and raises the second by one, so code retried in a loop gets one allocation
 * further each time. The tests follow that pattern from several starting points, then check the
 * exception type, the sharing of counters between copies, and the size limit.
 */
#include "ku/test/whoopsiecator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <new>
#include <string>

namespace {

using ku::test::whoopsiecator;

// 'F' for a failed allocation, 'S' for one that succeeded.
std::string outcomes(whoopsiecator<std::uint64_t> alloc, int n) {
  std::string run;
  for (int i = 0; i < n; ++i) {
    try {
      std::uint64_t* p = alloc.allocate(1);
      alloc.deallocate(p, 1);
      run += 'S';
    } catch (std::bad_alloc const&) {
      run += 'F';
    }
  }
  return run;
}

TEST(Whoopsiecator, EachFailureComesOneAllocationLaterThanTheOneBefore) {
  struct start {
    std::uint64_t alloc_count, fail_at;
    char const* run;
  };
  // From 0, 2: two succeed, the third fails and moves the limit to 3, then three succeed before
  // the next failure. From 5, 2 the count is already past the limit and never equals it, so
  // nothing fails.
  for (start const& s :
       {start{0, 0, "FSFSSFSSSF"}, start{0, 2, "SSFSSSFSSS"}, start{3, 4, "SFSSSSSFSS"},
        start{5, 2, "SSSSSSSSSS"}, start{0, whoopsiecator<char>::never, "SSSSSSSSSS"}}) {
    SCOPED_TRACE(testing::Message() << s.alloc_count << ", " << s.fail_at);
    EXPECT_EQ(outcomes(whoopsiecator<std::uint64_t>(s.alloc_count, s.fail_at), 10), s.run);
  }
  EXPECT_EQ(outcomes(whoopsiecator<std::uint64_t>(), 10), "SSSSSSSSSS");
}

TEST(Whoopsiecator, TheFailureIsTheLibrarysOutOfMemoryError) {
  whoopsiecator<int> alloc(0, 0);
  EXPECT_THROW(alloc.allocate(1), ku::except::detail::bad_alloc_impl);
  EXPECT_EQ(alloc.alloc_count(), 0u);
  EXPECT_EQ(alloc.fail_at(), 1u);
}

TEST(Whoopsiecator, CopiesAndReboundCopiesShareTheCounters) {
  whoopsiecator<char> alloc(0, 2);
  whoopsiecator<char> copy(alloc);
  whoopsiecator<double> rebound(alloc);
  EXPECT_TRUE(alloc == rebound);
  EXPECT_FALSE(alloc != copy);
  // Equality means sharing the same counters, so a separate allocator with equal numbers still
  // differs.
  EXPECT_TRUE(alloc != whoopsiecator<char>(0, 2));

  std::list<int, whoopsiecator<int>> nodes{whoopsiecator<int>(alloc)};
  nodes.push_back(1);
  nodes.push_back(2);
  // Two nodes make two allocations; the list's own end marker takes none.
  EXPECT_EQ(alloc.alloc_count(), 2u);
  EXPECT_THROW(nodes.push_back(3), std::bad_alloc);
  EXPECT_EQ(nodes.size(), 2u);
  EXPECT_EQ(rebound.alloc_count(), 0u);
  EXPECT_EQ(copy.fail_at(), 3u);
  copy.reset(7, 9);
  EXPECT_EQ(rebound.alloc_count(), 7u);
  EXPECT_EQ(alloc.fail_at(), 9u);
}

TEST(Whoopsiecator, MaxSizeIsTheLargestCountWhoseSizeFits) {
  EXPECT_EQ(whoopsiecator<std::uint64_t>::max_size(), 0x1FFFFFFFFFFFFFFFu);
  EXPECT_EQ(whoopsiecator<char>::max_size(), SIZE_MAX);
  whoopsiecator<std::uint64_t> alloc;
  // 0x2000000000000000 elements of 8 bytes are 2^64 bytes, which would wrap to 0 in a 64-bit size.
  EXPECT_THROW(alloc.allocate(0x2000000000000000u), std::bad_alloc);
  EXPECT_EQ(alloc.alloc_count(), 0u);  // a refused size is no allocation
}

}  // namespace

// Heap statistics: the process reader and what it reports.
#include "ku/mem/stats.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

TEST(HeapStatistics, TheProcessHasAReader) {
  EXPECT_TRUE(ku::mem::stats::IsSupported());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator leaves the C library's heap empty.
  EXPECT_GT(ku::mem::stats::GetStats().bytes_in_use, 0u);
#endif
  ku::mem::stats::Install(true);
  ku::mem::stats::Install(false);
  EXPECT_TRUE(ku::mem::stats::IsSupported());
}

TEST(HeapStatistics, CreateMakesTheMallocZoneReader) {
  std::unique_ptr<MemStatsReader> reader = MemStatsReader::Create();
  ASSERT_NE(reader, nullptr);
  EXPECT_NE(dynamic_cast<AppleMemStatsReader*>(reader.get()), nullptr);
}

TEST(HeapStatistics, CountsABlockInUseUntilItIsFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its blocks outside the C library's heap";
#else
  std::size_t const size = 64 << 20;
  std::uint64_t const before = ku::mem::stats::GetStats().bytes_in_use;
  void* volatile block = std::malloc(size);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, size);
  std::uint64_t const during = ku::mem::stats::GetStats().bytes_in_use;
  std::free(block);
  std::uint64_t const after = ku::mem::stats::GetStats().bytes_in_use;
  EXPECT_GE(during, before + size);
  EXPECT_LT(after, during - size / 2);
#endif
}

}  // namespace

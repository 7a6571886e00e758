// Heap statistics: the process reader and what it reports.
#include "ku/mem/stats.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int __cxa_atexit(void (*)(void*), void*, void*);

namespace {

bool check_after_exit = false;

// Ends a child that exits with the verdict on the reader.
void report_reader_after_exit(void*) {
  if (check_after_exit)
    ::_exit(!ku::mem::stats::IsSupported() && ku::mem::stats::GetStats().bytes_in_use == 0 ? 0 : 1);
}

// Registered before any library's static initialiser runs, and not as this
// program's own (no module handle), so it runs after every exit handler the
// libraries register.
void register_before_libraries() { __cxa_atexit(&report_reader_after_exit, nullptr, nullptr); }
__attribute__((section(".preinit_array"),
               used)) void (*const preinit)() = &register_before_libraries;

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

TEST(HeapStatistics, ProcessExitDropsTheReader) {
  std::fflush(nullptr);
  pid_t const child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    check_after_exit = true;
    std::exit(2);  // the last exit handler ends the child with the verdict
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the reader outlived the exit handlers";
}

}  // namespace

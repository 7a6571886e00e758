// The checking heap validates what it hands out: a C library whose blocks
// are no longer 16-byte aligned is caught at the first allocation.
#include "aligned_heap_support.hpp"
#include "support/child_stderr.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

extern "C" void* __libc_malloc(std::size_t);

namespace {
bool misalign_next_block = false;
}

// The process's malloc: the C library's, with one block moved 8 bytes off
// its alignment on request (the report that follows allocates and frees).
extern "C" __attribute__((visibility("default"))) void* malloc(std::size_t n) {
  if (!misalign_next_block) return __libc_malloc(n);
  misalign_next_block = false;
  return static_cast<char*>(__libc_malloc(n + 16)) + 8;
}

#endif

namespace {

TEST(AlignedHeapReturned, AMisalignedCLibraryBlockIsReported) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer owns malloc; a test program cannot replace it";
#else
  auto const heap = ku_test::make_heap(nullptr, true);
  auto const outcome = ku_test::run_in_child([&heap] {
    misalign_next_block = true;
    heap->malloc(40);
  });
  EXPECT_TRUE(outcome.aborted());
  EXPECT_NE(outcome.stderr_text.find(
                "The pointer returned from 'vector_malloc' is invalid.\n\nThis suggests one of "
                "the following has happened\n  - the alignment of the OS allocator (malloc) has "
                "changed\n  - a memory corruption destroyed the pointer or its header\n\nTHIS "
                "DATA IS FOR INTERNAL DIAGNOSTIC PURPOSES ONLY\n"),
            std::string::npos)
      << outcome.stderr_text;
  EXPECT_NE(outcome.stderr_text.find("REQ SIZE:          40 (0x28)\n"), std::string::npos);
#endif
}

}  // namespace

// Blocks that outlive their heap: each init cycle makes a new heap, whose
// kind and alignment may differ, and it must free and reallocate the blocks
// of the heaps before it. Each test needs a process of its own (ctest runs
// it so), since which heaps existed is process-wide.
#include "aligned_heap_support.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using ku_test::address;
using ku_test::kind_of;
using ku_test::make_heap;
using ku_test::reports;

void fill(void* p, std::size_t n) { std::memset(p, 0x5a, n); }

bool filled(void const* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char const*>(p)[i] != 0x5a) return false;
  return true;
}

TEST(AlignedHeapCycles, HeaderBlocksOutliveTheirHeap) {
  auto heap = make_heap("16", true);
  void* blocks[4];
  for (void*& b : blocks) fill(b = heap->malloc(100), 100);
  heap.reset();

  heap = make_heap("16", false);
  EXPECT_EQ(kind_of(*heap), "aligned_ops") << "no pass-through heap after a header heap";
  heap->free(blocks[0]);
  void* const moved = heap->realloc(blocks[1], 3000);
  EXPECT_TRUE(filled(moved, 100));
  heap.reset();

  heap = make_heap("32", true);
  EXPECT_TRUE(reports([&] { heap->check(blocks[2]); })) << "check wants this heap's blocks";
  EXPECT_FALSE(reports([&] { heap->free(blocks[2]); }));
  EXPECT_FALSE(reports([&] { heap->free(moved); }));
  void* const last = heap->realloc(blocks[3], 50);
  EXPECT_FALSE(reports([&] { heap->check(last); })) << "a realloc moves it onto this heap";
  EXPECT_TRUE(filled(last, 50));
  heap->free(last);
}

TEST(AlignedHeapCycles, BlocksOfAPassThroughHeapOutliveIt) {
  auto heap = make_heap("16", false);
  ASSERT_EQ(kind_of(*heap), "os_ops") << "needs a process of its own";
  void* blocks[4];
  for (void*& b : blocks) fill(b = heap->malloc(200), 200);
  heap.reset();

  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "debug" : "plain");
    heap = make_heap("64", debug);
    void* const plain = blocks[debug ? 0 : 2];
    void* const grown = blocks[debug ? 1 : 3];
    EXPECT_FALSE(reports([&] { heap->free(plain); }));
    void* moved = nullptr;
    EXPECT_FALSE(reports([&] { moved = heap->realloc(grown, 1000); }));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(address(moved) % 64, 0u);
    EXPECT_TRUE(filled(moved, 200));
    heap->check(moved);
    heap->free(moved);
    heap.reset();
  }
}

TEST(AlignedHeapCycles, BlocksOfAnotherAlignmentMoveWhenReallocated) {
  auto heap = make_heap("32", false);
  void* const narrow = heap->malloc(64);
  fill(narrow, 64);
  void* const other = heap->malloc(64);
  heap.reset();

  heap = make_heap("64", true);
  void* const moved = heap->realloc(narrow, 10);  // fits, but was made at 32
  EXPECT_NE(moved, narrow);
  EXPECT_EQ(address(moved) % 64, 0u);
  EXPECT_TRUE(filled(moved, 10));
  EXPECT_FALSE(reports([&] { heap->check(moved); }));
  EXPECT_FALSE(reports([&] { heap->free(other); }));
  heap->free(moved);
}

}  // namespace

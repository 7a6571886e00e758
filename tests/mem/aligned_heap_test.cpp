// The aligned heap: the kind and alignment chosen from the environment, the
// geometry of header blocks, and what each operation does at its limits.
#include "ku/mem/aligned_heap.hpp"

#include "aligned_heap_support.hpp"
#include "support/huge_allocations.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using ku_test::address;
using ku_test::header_of;
using ku_test::kind_of;
using ku_test::make_heap;

TEST(AlignedHeap, TheEnvironmentChoosesTheAlignment) {
  struct {
    char const* variable;
    bool debug;
    std::size_t alignment;
    char const* kind;
  } const cases[] = {
      {nullptr, false, 32, "aligned_ops"},    {"64", false, 64, "aligned_ops"},
      {"32768", false, 32768, "aligned_ops"}, {"48", false, 32, "aligned_ops"},
      {"8", false, 32, "aligned_ops"},        {"65536", false, 32, "aligned_ops"},
      {"word", false, 32, "aligned_ops"},     {"", false, 32, "aligned_ops"},
      {"-32", false, 32, "aligned_ops"},      {" 64", false, 32, "aligned_ops"},
      {"64", true, 64, "debug_ops"},          {"16", true, 16, "debug_ops"},
      {nullptr, true, 32, "debug_ops"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << (&c - cases));
    auto const heap = make_heap(c.variable, c.debug);
    EXPECT_EQ(heap->alignment(), c.alignment) << (c.variable ? c.variable : "unset");
    EXPECT_EQ(kind_of(*heap), c.kind) << (c.variable ? c.variable : "unset");
  }
  EXPECT_EQ(ku::mem::detail::default_vector_alignment(), 32u);
}

TEST(AlignedHeap, RegistersWhileItLives) {
  EXPECT_EQ(ku::mem::aligned_heap::instance, nullptr);
  {
    auto const heap = make_heap(nullptr, false);
    EXPECT_EQ(ku::mem::aligned_heap::instance, heap.get());
    auto const second_reference = heap;
  }
  EXPECT_EQ(ku::mem::aligned_heap::instance, nullptr);
}

TEST(AlignedHeap, HeaderBlocksFollowTheGeometry) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "plain");
    auto const heap = make_heap(nullptr, debug);
    std::vector<void*> blocks;
    for (int i = 0; i < 64; ++i) {
      void* const p = heap->malloc(20);
      ASSERT_NE(p, nullptr);
      auto const h = header_of(p);
      EXPECT_EQ(address(p) % 32, 0u);
      EXPECT_EQ(h.size, 32u);
      EXPECT_EQ(h.check, 0xfeedfaceu);
      EXPECT_EQ(h.alignment, 32u);
      // The C-library block of 64 bytes starts offset bytes below: 32 above
      // a multiple of 32, 16 above an odd multiple of 16.
      char* const raw = static_cast<char*>(p) - h.offset;
      EXPECT_EQ(address(raw) % 16, 0u);
      EXPECT_EQ(h.offset, address(raw) % 32 == 0 ? 32u : 16u);
      EXPECT_GE(::malloc_usable_size(raw), 64u);
      blocks.push_back(p);
    }
    for (void* p : blocks) heap->free(p);
  }
}

TEST(AlignedHeap, BlocksAreAlignedAndUsableAtEveryAlignment) {
  for (char const* a : {"16", "32", "64", "4096", "32768"}) {
    SCOPED_TRACE(testing::Message() << "alignment " << a);
    for (bool debug : {false, true}) {
      SCOPED_TRACE(debug ? "debug" : "plain");
      auto const heap = make_heap(a, debug);
      for (std::size_t n : {0, 1, 15, 16, 17, 100, 4096, 100000}) {
        auto* const p = static_cast<unsigned char*>(heap->malloc(n));
        ASSERT_NE(p, nullptr) << a << " " << n;
        EXPECT_EQ(address(p) % heap->alignment(), 0u) << a << " " << n;
        std::memset(p, 0xab, n);
        heap->check(p);
        heap->free(p);
      }
    }
  }
}

TEST(AlignedHeap, ZeroBytesGiveAValidBlock) {
  for (char const* a : {"16", "32"}) {
    SCOPED_TRACE(testing::Message() << "alignment " << a);
    for (bool debug : {false, true}) {
      SCOPED_TRACE(debug ? "debug" : "plain");
      auto const heap = make_heap(a, debug);
      void* const p = heap->malloc(0);
      void* const q = heap->calloc(0, 8);
      ASSERT_NE(p, nullptr);
      ASSERT_NE(q, nullptr);
      heap->check(p);
      heap->check(q);
      heap->free(p);
      heap->free(q);
    }
  }
}

TEST(AlignedHeap, CallocZeroesAndRefusesAnOverflowingProduct) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "plain");
    auto const heap = make_heap("64", debug);
    std::vector<void*> dirty;
    for (int i = 0; i < 16; ++i) {  // leave used memory behind for calloc to reuse
      void* const p = heap->malloc(1000);
      std::memset(p, 0xff, 1000);
      dirty.push_back(p);
    }
    for (void* p : dirty) heap->free(p);
    auto* const zeroed = static_cast<unsigned char*>(heap->calloc(10, 100));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(zeroed[i], 0) << i;
    heap->free(zeroed);
    EXPECT_EQ(heap->calloc(SIZE_MAX / 2, 3), nullptr);
    EXPECT_EQ(heap->calloc(std::size_t{1} << 32, std::size_t{1} << 32), nullptr);
  }
}

TEST(AlignedHeap, SizesThatCannotBeMadeGiveNull) {
  for (char const* a : {"16", "32", "32768"}) {
    SCOPED_TRACE(testing::Message() << "alignment " << a);
    for (bool debug : {false, true}) {
      SCOPED_TRACE(debug ? "debug" : "plain");
      auto const heap = make_heap(a, debug);
      for (std::size_t n : {SIZE_MAX, SIZE_MAX - 8, SIZE_MAX - 32768, SIZE_MAX / 2})
        EXPECT_EQ(heap->malloc(n), nullptr) << a << " " << n;
      void* const p = heap->malloc(64);
      std::memset(p, 7, 64);
      EXPECT_EQ(heap->realloc(p, SIZE_MAX / 2), nullptr);
      EXPECT_EQ(static_cast<unsigned char*>(p)[63], 7) << "a failed realloc keeps the block";
      heap->free(p);
    }
  }
}

TEST(AlignedHeap, ReallocKeepsContentsAndNeverShrinks) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "plain");
    auto const heap = make_heap(nullptr, debug);
    auto* p = static_cast<unsigned char*>(heap->malloc(20));
    for (int i = 0; i < 20; ++i) p[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(heap->realloc(p, 32), p) << "fits the rounded size";
    EXPECT_EQ(heap->realloc(p, 1), p) << "never shrinks";
    auto* const moved = static_cast<unsigned char*>(heap->realloc(p, 5000));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(address(moved) % 32, 0u);
    EXPECT_EQ(header_of(moved).size, 5008u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(moved[i], i);
    heap->free(moved);
    void* const fresh = heap->realloc(nullptr, 10);
    ASSERT_NE(fresh, nullptr);
    heap->check(fresh);
    heap->free(fresh);
    heap->free(nullptr);
  }
}

// The pass-through kind is made only while no header heap has existed: the
// test relies on running in a process of its own, as ctest runs each test.
TEST(AlignedHeap, ThePassThroughHeapIsTheCLibrary) {
  auto heap = make_heap("16", false);
  ASSERT_EQ(kind_of(*heap), "os_ops");
  EXPECT_EQ(heap->alignment(), 16u);
  void* const p = heap->malloc(100);
  void* const q = heap->realloc(p, 200);
  ASSERT_NE(q, nullptr);
  heap->check(q);
  std::free(q);  // the C library's block itself
  void* const c = std::malloc(48);
  heap->check(c);
  heap->free(c);
  heap.reset();
  make_heap(nullptr, false).reset();
  EXPECT_EQ(kind_of(*make_heap("16", false)), "aligned_ops")
      << "after a header heap, alignment 16 gets a header heap";
}

TEST(AlignedHeap, BlocksMayBeUsedFromManyThreads) {
  auto const heap = make_heap(nullptr, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&heap] {
      std::vector<void*> mine;
      for (int i = 0; i < 2000; ++i) {
        mine.push_back(heap->malloc(static_cast<std::size_t>(i % 300)));
        if (i % 3 == 0) {
          mine.back() = heap->realloc(mine.back(), 400);
          heap->free(mine.front());
          mine.erase(mine.begin());
        }
      }
      for (void* p : mine) heap->free(p);
    });
  for (auto& t : threads) t.join();
}

}  // namespace

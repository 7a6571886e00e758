// create_managed_pool: the kind the memory manager's options choose, the
// pooled kind's geometry, refused sizes and counts, and the manager's
// lifetime. VORTEN_MEM_MGR is read by each init guard.
#include "ku/mem/managed_pool.hpp"

#include "ku/app/init.hpp"
#include "ku/app/scoped_singleton.hpp"
#include "ku/mem/pool_kinds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using ku::mem::create_managed_pool;
using name_this_to_work_around_gdb_bug::heap_pool;
using name_this_to_work_around_gdb_bug::pooled_pool;

struct options_set {
  explicit options_set(char const* options) { ::setenv("VORTEN_MEM_MGR", options, 1); }
};

// An init cycle with the given option string.
struct initialised : options_set {
  explicit initialised(char const* options) : options_set(options) {}
  ku::app::init guard;
};

pooled_pool const& as_pooled(std::unique_ptr<ku::mem::managed_pool> const& pool) {
  auto const* pooled = dynamic_cast<pooled_pool const*>(pool.get());
  EXPECT_NE(nullptr, pooled) << "not a pooled_pool";
  return *pooled;
}

TEST(CreateManagedPool, PoolingOnGivesAPooledPoolOfRoundedChunks) {
  for (char const* options : {"", "release", "default", "pooling", "debug,pooling"}) {
    initialised cycle(options);
    struct geometry {
      std::size_t size, count, chunk, next, max;
    };
    for (geometry const g : {
             geometry{1, 32, 8, 32, 0x400000 / 8}, geometry{8, 32, 8, 32, 0x400000 / 8},
             geometry{9, 32, 16, 32, 262144},
             geometry{16, 0, 16, 1, 262144},            // count 0 counts as 1
             geometry{16, 300000, 16, 300000, 300000},  // a count above the 4 MiB goal
             geometry{0x500000, 1, 0x500000, 1, 1},     // a chunk above it
         }) {
      auto const pool = create_managed_pool(g.size, g.count);
      pooled_pool const& pooled = as_pooled(pool);
      EXPECT_EQ(g.chunk, pooled.pool().get_requested_size()) << options << " size " << g.size;
      EXPECT_EQ(g.next, pooled.pool().get_next_size()) << options << " size " << g.size;
      EXPECT_EQ(g.max, pooled.pool().get_max_size()) << options << " size " << g.size;
    }
  }
}

TEST(CreateManagedPool, CountZeroGrowsOneTwoFour) {
  initialised cycle("release");
  auto const pool = create_managed_pool(24, 0);
  pooled_pool const& pooled = as_pooled(pool);
  char* const first = static_cast<char*>(pool->malloc());
  EXPECT_EQ(2u, pooled.pool().get_next_size());
  char* const second = static_cast<char*>(pool->malloc());
  char* const third = static_cast<char*>(pool->malloc());  // the second segment's other chunk
  EXPECT_EQ(second + 24, third);
  EXPECT_EQ(4u, pooled.pool().get_next_size());
  pool->free(first);
  EXPECT_TRUE(pool->release_memory());  // the one-chunk segment
  pool->free(second);
  pool->free(third);
  EXPECT_TRUE(pool->release_memory());
  EXPECT_FALSE(pool->release_memory());  // nothing left
}

TEST(CreateManagedPool, PoolingOffGivesAHeapPoolOfTheExactSize) {
  for (char const* options : {"off", "nopooling", "debug", "fastdebug", "release,nopooling"}) {
    initialised cycle(options);
    auto const pool = create_managed_pool(13, 100);
    ASSERT_NE(nullptr, dynamic_cast<heap_pool*>(pool.get())) << options;
    void* const a = pool->malloc();
    void* const b = pool->malloc();
    ASSERT_NE(nullptr, a);
    EXPECT_NE(a, b);
    pool->free(a);
    pool->free(nullptr);
    EXPECT_FALSE(pool->release_memory()) << options;
    pool->free(b);
  }
}

TEST(CreateManagedPool, BlocksOfAPooledPoolAreUsableAndDistinct) {
  initialised cycle("release");
  auto const pool = create_managed_pool(40, 3);
  std::vector<unsigned char*> blocks;
  for (int i = 0; i < 100; ++i) {
    blocks.push_back(static_cast<unsigned char*>(pool->malloc()));
    std::fill(blocks.back(), blocks.back() + 40, static_cast<unsigned char>(i));
  }
  for (int i = 0; i < 100; ++i)
    for (int k = 0; k < 40; ++k) ASSERT_EQ(i, blocks[i][k]) << "block " << i << " overlaps another";
  for (auto* b : blocks) pool->free(b);
  EXPECT_TRUE(pool->release_memory());
}

TEST(CreateManagedPool, RefusesSizeZeroAndSegmentsTooLargeToCount) {
  std::size_t const max = std::numeric_limits<std::size_t>::max();
  for (char const* options : {"release", "off"}) {
    initialised cycle(options);
    EXPECT_THROW(create_managed_pool(0, 10), std::invalid_argument) << options;
  }
  initialised cycle("release");
  struct refused {
    std::size_t size, count;
  };
  for (refused const r : {refused{max, 1}, refused{max - 6, 1}, refused{8, max / 8},
                          refused{8, (max - 16) / 8 + 1}, refused{1 << 20, max >> 19}}) {
    try {
      create_managed_pool(r.size, r.count);
      ADD_FAILURE() << "size " << r.size << " count " << r.count << " was accepted";
    } catch (std::length_error const& e) {
      EXPECT_NE(nullptr, std::strstr(e.what(), "ku::mem::create_managed_pool")) << e.what();
    }
  }
  // The largest count that fits is accepted (its segment is not taken yet).
  EXPECT_NO_THROW(create_managed_pool(8, (max - 16) / 8));
}

TEST(CreateManagedPool, NeedsTheManager) {
  EXPECT_THROW(create_managed_pool(8, 1), ku::app::not_initialized_exception);
  {
    initialised cycle("release");
    EXPECT_NO_THROW(create_managed_pool(8, 1));
  }
  EXPECT_THROW(create_managed_pool(8, 1), ku::app::not_initialized_exception);
}

}  // namespace

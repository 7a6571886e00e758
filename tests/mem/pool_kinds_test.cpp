// The pool kinds: the in-place sort of a free list, segment growth and
// release, a long random run checked chunk by chunk against a model of
// Boost.Pool's segments and free list, and heap_pool's one operator new per
// block.
#include "ku/mem/pool_kinds.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <new>
#include <random>
#include <vector>

namespace {

using name_this_to_work_around_gdb_bug::heap_pool;
using name_this_to_work_around_gdb_bug::pool_type;
using name_this_to_work_around_gdb_bug::pooled_pool;

// --- pool_type::sort over chunks of a plain array.

void*& next_of(void* chunk) { return *static_cast<void**>(chunk); }

void* link(std::vector<void*> const& order) {
  for (std::size_t i = 0; i + 1 < order.size(); ++i) next_of(order[i]) = order[i + 1];
  if (!order.empty()) next_of(order.back()) = nullptr;
  return order.empty() ? nullptr : order.front();
}

std::vector<void*> walk(void* head) {
  std::vector<void*> out;
  for (; head != nullptr; head = next_of(head)) out.push_back(head);
  return out;
}

TEST(PoolTypeSort, OrdersListsOfEveryShapeByAddress) {
  std::vector<std::vector<std::size_t>> const shapes = {
      {}, {0}, {0, 1}, {1, 0}, {2, 0, 1}, {3, 2, 1, 0}, {4, 0, 3, 1, 2}, {5, 4, 0, 1, 2, 3}};
  std::vector<void*> storage(1000);
  std::vector<void*> chunks(storage.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) chunks[i] = &storage[i];
  for (auto const& shape : shapes) {
    std::vector<void*> order;
    for (std::size_t i : shape) order.push_back(chunks[i]);
    std::vector<void*> expected = order;
    std::sort(expected.begin(), expected.end(), std::less<void*>());
    EXPECT_EQ(expected, walk(pool_type::sort(link(order)))) << shape.size() << " elements";
  }
  std::vector<void*> shuffled = chunks;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  EXPECT_EQ(chunks, walk(pool_type::sort(link(shuffled))));
  EXPECT_EQ(chunks, walk(pool_type::sort(link(chunks))));  // already sorted
}

TEST(PoolTypeSort, SortsAMillionChunksOnA64KiBStack) {
  // A recursion as deep as the list would need tens of megabytes of stack;
  // a logarithmic one fits a small thread stack with room to spare.
  constexpr std::size_t n = 1000000;
  std::vector<void*> storage(n);
  std::vector<void*> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = &storage[i];
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  void* head = link(order);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  pthread_attr_setstacksize(&attr, 1024 * 1024);  // instrumented frames are larger
#else
  pthread_attr_setstacksize(&attr, 64 * 1024);
#endif
  pthread_t thread;
  ASSERT_EQ(0,
            pthread_create(
                &thread, &attr, [](void* list) -> void* { return pool_type::sort(list); }, head));
  void* sorted = nullptr;
  pthread_join(thread, &sorted);
  pthread_attr_destroy(&attr);
  std::vector<void*> const result = walk(sorted);
  ASSERT_EQ(n, result.size());
  EXPECT_TRUE(std::is_sorted(result.begin(), result.end(), std::less<void*>()));
  EXPECT_EQ(&storage[0], result.front());
}

// --- pooled_pool against a model of its segments and its free list.

class pool_model {
 public:
  pool_model(std::size_t chunk, std::size_t count, std::size_t max)
      : chunk_(chunk), start_(count), next_(count), max_(max) {}

  // Checks a malloc result against the free list, or records the segment
  // that an empty free list made the pool take.
  void malloc_returned(char* p) {
    if (free_list_.empty()) {
      segments_[p] = segment{next_, 1};
      for (std::size_t i = 1; i < next_; ++i) free_list_.push_back(p + i * chunk_);
      next_ = std::min(next_ * 2, max_);
      return;
    }
    ASSERT_EQ(free_list_.front(), p);
    free_list_.pop_front();
    ++segment_of(p).used;
  }

  void freed(char* p) {
    free_list_.push_front(p);
    --segment_of(p).used;
  }

  // What release_memory must do: drop the wholly free segments.
  bool released() {
    bool any = false;
    free_list_.sort(std::less<char*>());
    for (auto it = segments_.begin(); it != segments_.end();) {
      if (it->second.used != 0) {
        ++it;
        continue;
      }
      char* const begin = it->first;
      char* const end = begin + it->second.chunks * chunk_;
      free_list_.remove_if([&](char* c) { return c >= begin && c < end; });
      it = segments_.erase(it);
      any = true;
    }
    next_ = start_;
    return any;
  }

  std::size_t segments() const { return segments_.size(); }
  std::size_t next() const { return next_; }

 private:
  struct segment {
    std::size_t chunks;
    std::size_t used;
  };
  segment& segment_of(char* p) {
    auto it = segments_.upper_bound(p);
    EXPECT_NE(segments_.begin(), it) << "a block below every segment";
    --it;
    EXPECT_LT(p, it->first + it->second.chunks * chunk_) << "a block outside every segment";
    return it->second;
  }

  std::size_t chunk_, start_, next_, max_;
  std::map<char*, segment, std::less<char*>> segments_;
  std::list<char*> free_list_;
};

TEST(PooledPool, SegmentsDoubleUpToTheMaximumAndChunksComeInAddressOrder) {
  pooled_pool pool(16, 1, 4);
  pool_model model(16, 1, 4);
  std::vector<char*> blocks;
  for (std::size_t expected_next : {2, 4, 4, 4, 4, 4, 4, 4}) {
    blocks.push_back(static_cast<char*>(pool.malloc()));
    model.malloc_returned(blocks.back());
    EXPECT_EQ(expected_next, pool.pool().get_next_size()) << blocks.size() << " blocks";
  }
  // Segments of 1, 2, 4 and 4 chunks (11 chunks): eight blocks fit the first
  // three segments and one of the fourth.
  EXPECT_EQ(4u, model.segments());
  EXPECT_EQ(4u, pool.pool().get_next_size());
  EXPECT_EQ(blocks[1] + 16, blocks[2]);  // the second segment's two chunks
}

TEST(PooledPool, ReleaseGivesBackExactlyTheWhollyFreeSegments) {
  pooled_pool pool(8, 2, 1000);
  pool_model model(8, 2, 1000);
  std::vector<char*> blocks;
  for (int i = 0; i < 6; ++i) {  // segments of 2 and 4 chunks, all in use
    blocks.push_back(static_cast<char*>(pool.malloc()));
    model.malloc_returned(blocks.back());
  }
  EXPECT_FALSE(pool.release_memory());  // every segment has a block in use
  EXPECT_FALSE(model.released());
  pool.free(blocks[0]);  // frees the 2-chunk segment only
  model.freed(blocks[0]);
  pool.free(blocks[1]);
  model.freed(blocks[1]);
  pool.free(blocks[2]);  // one block of the 4-chunk segment
  model.freed(blocks[2]);
  EXPECT_TRUE(pool.release_memory());
  EXPECT_TRUE(model.released());
  EXPECT_EQ(1u, model.segments());
  EXPECT_EQ(2u, pool.pool().get_next_size());  // growth starts over
  // The one free chunk left is handed out next, then a new segment.
  for (int i = 0; i < 2; ++i) model.malloc_returned(static_cast<char*>(pool.malloc()));
  pool.free(nullptr);  // ignored
  model.malloc_returned(static_cast<char*>(pool.malloc()));
}

TEST(PooledPool, RandomRunOfAMillionMallocsAndFreesMatchesTheModel) {
  constexpr std::size_t chunk = 16, count = 4, max = 0x400000 / chunk;
  pooled_pool pool(chunk, count, max);
  pool_model model(chunk, count, max);
  std::mt19937_64 random(2027);
  std::vector<char*> live;
  constexpr int operations = 1000000, phase = 50000;
  int releases_that_gave_back = 0;
  for (int op = 1; op <= operations; ++op) {
    bool const growing = (op / phase) % 2 == 0;
    bool const do_malloc = live.empty() || random() % 100 < (growing ? 60u : 35u);
    if (do_malloc) {
      char* const p = static_cast<char*>(pool.malloc());
      ASSERT_NE(nullptr, p);
      model.malloc_returned(p);
      live.push_back(p);
    } else {
      std::size_t const i = random() % live.size();
      pool.free(live[i]);
      model.freed(live[i]);
      live[i] = live.back();
      live.pop_back();
    }
    if (HasFatalFailure()) return;
    if (op % phase == 0) {
      bool const released = pool.release_memory();
      ASSERT_EQ(model.released(), released) << "after " << op << " operations";
      ASSERT_EQ(model.next(), pool.pool().get_next_size());
      releases_that_gave_back += released;
    }
  }
  EXPECT_GT(releases_that_gave_back, 3) << "the run should free whole segments now and then";
  for (char* p : live) {
    pool.free(p);
    model.freed(p);
  }
  EXPECT_TRUE(pool.release_memory());
  EXPECT_TRUE(model.released());
  EXPECT_EQ(0u, model.segments());
  model.malloc_returned(static_cast<char*>(pool.malloc()));  // a fresh segment of the start size
  EXPECT_EQ(2 * count, pool.pool().get_next_size());
}

// --- heap_pool: one operator new of exactly the block size per block.

std::atomic<int> nothrow_news{0};
std::atomic<std::size_t> last_nothrow_size{0};

}  // namespace

// Counts, then takes the block where the throwing form would (a sanitizer's
// allocator included), so that operator delete matches it.
void* operator new(std::size_t size, std::nothrow_t const&) noexcept {
  nothrow_news.fetch_add(1);
  last_nothrow_size = size;
  try {
    return ::operator new(size);
  } catch (std::bad_alloc const&) {
    return nullptr;
  }
}

namespace {

TEST(HeapPool, EveryBlockIsItsOwnOperatorNewOfTheGivenSize) {
  heap_pool pool(13);
  int const before = nothrow_news.load();
  std::vector<void*> blocks;
  for (int i = 0; i < 5; ++i) {
    blocks.push_back(pool.malloc());
    EXPECT_EQ(13u, last_nothrow_size.load());
  }
  EXPECT_EQ(before + 5, nothrow_news.load());
  for (void* b : blocks) pool.free(b);
  pool.free(nullptr);
  EXPECT_FALSE(pool.release_memory());
}

}  // namespace

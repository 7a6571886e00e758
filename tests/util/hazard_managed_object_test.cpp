/*
 * Reads, updates, resets and destroys a value shared through a ring of hazard records, and judges
 * the outcome by counters. The fixture's allocator writes to one set of books, so a test can
 * compare blocks taken with blocks returned, or make a chosen allocation fail. Walking the ring
 * shows the rest: how many records exist, are taken, or hold retired copies. The last two tests
 * race threads, first writers against writers, then readers against one writer.
 */
#include "ku/util/hazard_managed_object.hpp"

#include "support/counting_new.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// Shared books of a counting allocator: live blocks, and a countdown that
// makes one chosen allocation return null.
struct alloc_books {
  std::atomic<long> live{0};
  std::atomic<long> live_values{0};
  std::atomic<long> allocations{0};
  // The index is absolute and starts at 0, so -1 matches no allocation and allocations + k lets k
  // more succeed before one fails. It is a plain long: write it only while no other thread
  // allocates.
  long fail_at = -1;  // index of the allocation that returns null
};

// V names the guarded value type and stays the same through rebind, while U becomes the type of
// the block being allocated. Comparing the two tells a value copy from a record or a list. Rebound
// copies share the books pointer, so they compare equal and count in the same place.
template <class U, class V>
struct counting_alloc {
  using value_type = U;
  template <class W>
  struct rebind {
    using other = counting_alloc<W, V>;
  };

  alloc_books* books;
  explicit counting_alloc(alloc_books* b) : books(b) {}
  template <class W>
  counting_alloc(counting_alloc<W, V> const& o) : books(o.books) {}

  U* allocate(std::size_t n) {
    long index = books->allocations++;
    // A refused request uses up its index but leaves the live counts alone, so passing the null to
    // deallocate would push them below the truth.
    if (index == books->fail_at) return nullptr;
    ++books->live;
    if (std::is_same_v<U, V>) ++books->live_values;
    return static_cast<U*>(std::malloc(n * sizeof(U)));
  }
  void deallocate(U* p, std::size_t) {
    --books->live;
    if (std::is_same_v<U, V>) --books->live_values;
    std::free(p);
  }
  template <class W>
  bool operator==(counting_alloc<W, V> const& o) const {
    return books == o.books;
  }
  template <class W>
  bool operator!=(counting_alloc<W, V> const& o) const {
    return books != o.books;
  }
};

using int_set = std::set<int>;
using set_object = ku::util::hazard_managed_object<int_set, counting_alloc<int_set, int_set>>;

template <class Obj>
std::size_t record_count(Obj const& o) {
  std::size_t n = 0;
  o.visit_records_([&](auto const&) { ++n; });
  return n;
}
template <class Obj>
std::size_t active_count(Obj const& o) {
  std::size_t n = 0;
  o.visit_records_([&](auto const& r) { n += r.active(); });
  return n;
}
template <class Obj>
std::size_t retired_count(Obj const& o) {
  std::size_t n = 0;
  o.visit_records_([&](auto const& r) { n += r.retired_count(); });
  return n;
}

void insert_one(set_object& o, int v) {
  o.update_and_acquire([v](int_set& s) { s.insert(v); });
}

// Googletest builds a new fixture for each test, so the counters start at zero. The tested objects
// are locals of the test body, so their last deallocation still finds the books alive.
class HazardObject : public ::testing::Test {
 protected:
  alloc_books books;
  counting_alloc<int_set, int_set> alloc{&books};
};

TEST_F(HazardObject, RingHoldsAtLeastOneRecord) {
  struct row {
    unsigned long n;
    std::size_t records;
  };
  // A ring asked for with 0 records must still get one, or the try_acquire below could not
  // succeed.
  for (row r : {row{0, 1}, row{1, 1}, row{2, 2}, row{512, 512}}) {
    set_object o(r.n, alloc);
    EXPECT_EQ(record_count(o), r.records) << "n = " << r.n;
    EXPECT_EQ(active_count(o), 0u);
    EXPECT_TRUE(o.try_acquire()->empty());
  }
  EXPECT_EQ(books.live, 0);
}

TEST_F(HazardObject, UpdatesAreSeenAndEveryByteGoesBack) {
  {
    set_object o(4, alloc);
    auto fresh = o.update_and_acquire([](int_set& s) { s.insert({1, 2}); });
    EXPECT_EQ(*fresh, (int_set{1, 2}));
    EXPECT_EQ(active_count(o), 1u) << "the handle keeps its record until dropped";
    fresh.reset();
    EXPECT_EQ(active_count(o), 0u);
    insert_one(o, 3);
    EXPECT_EQ(*o.acquire(), (int_set{1, 2, 3}));
    // A set's nodes come from std::allocator, not from ours: only the copies,
    // records and lists count here.
    EXPECT_GT(books.live_values, 0);
  }
  EXPECT_EQ(books.live, 0)
      << "destruction frees the current copy, every retired one and every record";
}

TEST_F(HazardObject, ReadsNeverAllocate) {
  ku::util::hazard_managed_object<std::array<long, 4>,
                                  counting_alloc<std::array<long, 4>, std::array<long, 4>>>
      o(2, counting_alloc<std::array<long, 4>, std::array<long, 4>>(&books));
  long allocations = books.allocations;
  long news = ku_test::this_thread_news.calls;
  for (int i = 0; i < 100; ++i) {
    auto a = o.try_acquire();
    auto b = o.acquire();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a.get(), b.get());
  }
  EXPECT_EQ(books.allocations, allocations);
  EXPECT_EQ(ku_test::this_thread_news.calls, news);
}

TEST_F(HazardObject, UpdatesTakeMemoryOnlyFromTheAllocator) {
  // A value without heap parts of its own, so any global new would be ours.
  using value = std::array<long, 4>;
  using alloc_t = counting_alloc<value, value>;
  long news = ku_test::this_thread_news.calls;
  {
    ku::util::hazard_managed_object<value, alloc_t> o(3, alloc_t(&books));
    for (int i = 0; i < 50; ++i) o.update_and_acquire([](value& v) { ++v[0]; });
    // Pins the copy that counts 50 during the second run, so collections also meet a retired copy
    // they must leave alone.
    auto held = o.acquire();
    for (int i = 0; i < 50; ++i) o.update_and_acquire([](value& v) { ++v[0]; });
    EXPECT_EQ((*o.acquire())[0], 100);
  }
  EXPECT_EQ(ku_test::this_thread_news.calls, news);
  EXPECT_GT(books.allocations, 100);
  EXPECT_EQ(books.live, 0);
}

TEST_F(HazardObject, AllRecordsTakenMakesReadersAndUpdatesBehave) {
  set_object o(2, alloc);
  auto r1 = o.try_acquire();
  auto r2 = o.try_acquire();
  ASSERT_TRUE(r1 && r2);
  long before = books.allocations;
  EXPECT_FALSE(o.try_acquire()) << "a non-allocating reader gives up";
  EXPECT_EQ(books.allocations, before);

  auto fresh = o.update_and_acquire([](int_set& s) { s.insert(9); });
  EXPECT_EQ(*fresh, int_set{9});
  EXPECT_EQ(record_count(o), 4u) << "the update added one record for each it needed";
  fresh.reset();

  // r1 and r2 still hold two of the four records. r3 and r4 take the two that the update added,
  // and r5 finds none free, so acquire adds the fifth.
  auto r3 = o.acquire();
  auto r4 = o.acquire();
  auto r5 = o.acquire();
  EXPECT_EQ(record_count(o), 5u);
  EXPECT_EQ(*r5, int_set{9});
  EXPECT_TRUE(r1->empty()) << "an old read keeps its copy";
}

TEST_F(HazardObject, CollectionFreesWhatNoHazardNames) {
  set_object o(4, alloc);
  for (int i = 0; i < 3; ++i) insert_one(o, i);
  EXPECT_EQ(retired_count(o), 3u);
  EXPECT_EQ(books.live_values, 4) << "three retired copies and the current one";
  insert_one(o, 3);
  EXPECT_EQ(retired_count(o), 0u) << "the fourth retirement runs a collection";
  EXPECT_EQ(books.live_values, 1);

  // Updates retire through the first free record; the reader takes the head,
  // so they go through the next one.
  auto held = o.acquire();  // holds {0,1,2,3}
  // These retire {0..3}, {0..4}, {0..5} and {0..6}. The fourth retirement starts a collection,
  // which frees the last three and keeps the first for the reader.
  for (int i = 4; i < 8; ++i) insert_one(o, i);
  EXPECT_EQ(retired_count(o), 1u) << "the copy a reader holds survives";
  EXPECT_EQ(books.live_values, 2);
  EXPECT_EQ(*held, (int_set{0, 1, 2, 3}));
  held.reset();

  auto pin = o.acquire();  // keeps the updates on the same record, holds {0..7}
  // The leftover {0..3} counts towards the four, so three updates are enough: they add {0..7},
  // {0..8} and {0..9}, and the collection spares only the pinned {0..7}.
  for (int i = 8; i < 11; ++i) insert_one(o, i);
  EXPECT_EQ(retired_count(o), 1u) << "{0..3} went with that record's next collection";
  EXPECT_EQ(books.live_values, 2) << "the current copy and the pinned one";
  pin.reset();
  EXPECT_EQ(o.acquire()->size(), 11u);

  // The unpinned {0..7} and the newly retired {0..10} are too few to start a collection, so only
  // the forced one frees them.
  insert_one(o, 11);
  o.force_collect_garbage_();
  EXPECT_EQ(retired_count(o), 0u);
  EXPECT_EQ(books.live_values, 1);
}

TEST_F(HazardObject, ThrowingChangeLeavesValueAndRecordsAlone) {
  set_object o(3, alloc);
  insert_one(o, 1);
  long live = books.live;
  EXPECT_THROW(o.update_and_acquire([](int_set& s) {
    // This changes the private copy only; the throw must discard that copy before readers can see
    // it.
    s.insert(2);
    throw std::runtime_error("no");
  }),
               std::runtime_error);
  EXPECT_EQ(*o.acquire(), int_set{1});
  EXPECT_EQ(active_count(o), 0u);
  EXPECT_EQ(books.live, live);
}

TEST_F(HazardObject, NullAllocationAnywhereIsBadAllocAndLosesNothing) {
  // Fail each allocation of a construction and of an update in turn, until
  // the call gets through without hitting the failure.
  for (long k = 0;; ++k) {
    // With k = 0 the next allocation fails, with k = 1 the one after it, and so on. The loop ends
    // once k lies past the last allocation the call makes.
    books.fail_at = books.allocations + k;
    try {
      set_object o(3, alloc);
      books.fail_at = -1;
      break;
    } catch (ku::except::detail::bad_alloc_impl const&) {
      EXPECT_EQ(books.live, 0) << "construction failing at allocation " << k;
    }
  }
  for (long k = 0;; ++k) {
    // The index that failed in the previous pass lies behind the counter, which only grows, so
    // this set-up cannot hit it again.
    set_object o(1, alloc);
    insert_one(o, 1);
    auto reader = o.acquire();  // the update must add both its records
    long records = static_cast<long>(record_count(o));
    long live = books.live;
    books.fail_at = books.allocations + k;
    try {
      o.update_and_acquire([](int_set& s) { s.insert(5); });
      books.fail_at = -1;
      EXPECT_EQ(*o.acquire(), (int_set{1, 5}));
      break;
    } catch (ku::except::detail::bad_alloc_impl const&) {
      EXPECT_EQ(*o.acquire(), int_set{1}) << "update failing at allocation " << k;
      EXPECT_EQ(active_count(o), 1u) << "only the reader's record is taken";
      // A record and its retired list are two blocks; records stay once added.
      EXPECT_EQ(books.live - live, 2 * (static_cast<long>(record_count(o)) - records));
    }
  }
  EXPECT_EQ(books.live, 0);
}

TEST_F(HazardObject, CollectionWithoutMemoryKeepsCopiesForLater) {
  set_object o(1, alloc);
  for (int i = 0; i < 3; ++i) insert_one(o, i);
  ASSERT_EQ(retired_count(o), 3u);
  books.fail_at = books.allocations + 1;  // the copy gets memory, the hazard scan does not
  insert_one(o, 3);
  books.fail_at = -1;
  EXPECT_EQ(retired_count(o), 4u);
  EXPECT_EQ(o.acquire()->size(), 4u);
  // The list now holds the four kept copies and the one this update retires, and the scan gets its
  // memory, so all five go.
  insert_one(o, 4);
  EXPECT_EQ(retired_count(o), 0u);
}

TEST_F(HazardObject, ResetReplacesTheValue) {
  set_object o(2, alloc);
  insert_one(o, 1);
  // The update above left the empty set retired, and this call replaces {1}. Both must be gone at
  // once, without waiting for four retirements.
  o.reset(o.make_value(int_set{7, 8}));
  EXPECT_EQ(*o.acquire(), (int_set{7, 8}));
  EXPECT_EQ(retired_count(o), 0u);
  EXPECT_EQ(books.live_values, 1);
}

TEST_F(HazardObject, RecordsRebuiltOrReplacedObjectIgnoreOldHints) {
  // A thread's remembered record must never be used past its object's (or
  // its ring's) life, even when a new object sits at the same address.
  alignas(set_object) unsigned char storage[sizeof(set_object)];
  auto* first = ::new (storage) set_object(3, alloc);
  { auto r = first->acquire(); }
  first->destroy_hp_records_();
  first->create_hp_records_(3);
  EXPECT_TRUE(first->try_acquire()->empty());
  first->~set_object();
  // The address is the same but the ring has one record instead of three, so a hint remembered
  // from the first object would point into freed memory.
  auto* second = ::new (storage) set_object(1, alloc);
  EXPECT_TRUE(second->try_acquire()->empty());
  second->~set_object();
  EXPECT_EQ(books.live, 0);
}

TEST_F(HazardObject, RacingUpdatesKeepBothChanges) {
  set_object o(8, alloc);
  constexpr int per_thread = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&o, t] {
      // Thread 2, for example, inserts 600 to 899. The ranges do not overlap, so a change lost to
      // another writer shows as a size below 1200.
      for (int i = 0; i < per_thread; ++i) insert_one(o, t * per_thread + i);
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(o.acquire()->size(), 4u * per_thread);
}

// A value that is whole only when every word holds the same number.
struct stamped {
  // The words start at zero and an update adds one to each, so the number they share is also the
  // count of updates applied.
  std::array<std::uint64_t, 16> words{};
};

TEST(HazardObjectStress, ReadersAlwaysSeeWholeValues) {
  // The full count under ThreadSanitizer too: that run is the proof that no
  // read races with a free (about ten seconds there).
  constexpr std::uint64_t updates = 1000000;
  constexpr int readers = 8;
  ku::util::hazard_managed_object<stamped> o(readers + 2);
  std::atomic<bool> done{false};
  std::atomic<long> torn{0}, backwards{0}, reads{0};

  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r)
    threads.emplace_back([&] {
      std::uint64_t last = 0;
      long n = 0;
      while (!done.load(std::memory_order_acquire)) {
        auto p = o.try_acquire();
        if (!p) continue;
        std::uint64_t first = p->words[0];
        for (std::uint64_t w : p->words) torn += (w != first);
        // With a single writer the number only grows, so one smaller than this thread saw before
        // would mean an older copy had come back.
        backwards += (first < last);
        last = first;
        ++n;
      }
      reads += n;
    });
  for (std::uint64_t i = 0; i < updates; ++i)
    o.update_and_acquire([](stamped& s) {
      for (auto& w : s.words) ++w;
    });
  done.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();

  EXPECT_EQ(torn, 0);
  EXPECT_EQ(backwards, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(o.acquire()->words[15], updates);
  std::size_t retired = 0;
  o.visit_records_([&](auto const& rec) { retired += rec.retired_count(); });
  // Ten lists may each hold three copies, one short of a collection, and eight readers may each
  // have kept one more alive: 3 * 10 + 8 = 38.
  EXPECT_LE(retired, 3u * (readers + 2) + readers) << "retired copies stay bounded";
}

}  // namespace

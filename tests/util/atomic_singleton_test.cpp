// atomic_singleton and the once-built storage under it.
#include "ku/util/atomic_singleton.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

static_assert(std::is_trivially_destructible<ku::util::atomic_singleton<std::vector<int>>>::value,
              "no exit-time destructor");
static_assert(std::is_trivially_destructible<ku::util::detail::once_storage<std::string>>::value,
              "no exit-time destructor");

// --- Use from a static initialiser that runs before the singleton's own
// definition has been reached: constant initialisation means there is no
// later dynamic initialiser to reset it.
struct early_object {
  static int constructions;
  int value = 0;
  early_object() { ++constructions; }
};
int early_object::constructions = 0;

extern ku::util::atomic_singleton<early_object> early_singleton;
int const early_value = (early_singleton.instance().value = 41) + 1;
KU_CONSTINIT ku::util::atomic_singleton<early_object> early_singleton;

TEST(AtomicSingleton, WorksFromEarlierStaticInitialisers) {
  EXPECT_EQ(early_value, 42);
  EXPECT_EQ(early_singleton.instance().value, 41);
  EXPECT_EQ(early_object::constructions, 1);
}

struct plain_aggregate {
  int numbers[4];
  char const* name;
};
KU_CONSTINIT ku::util::atomic_singleton<plain_aggregate> aggregate_singleton;

TEST(AtomicSingleton, ValueInitialisesAggregates) {
  aggregate_singleton.create();
  plain_aggregate& a = aggregate_singleton.get();
  EXPECT_EQ(a.numbers[0] | a.numbers[3], 0);
  EXPECT_EQ(a.name, nullptr);
  EXPECT_EQ(&aggregate_singleton.instance(), &a);
}

// --- Many threads at once: one construction, nobody returns before it ended.
struct slow_object {
  static std::atomic<int> constructions;
  std::atomic<bool> finished{false};
  slow_object() {
    ++constructions;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished.store(true);
  }
};
std::atomic<int> slow_object::constructions{0};
KU_CONSTINIT ku::util::atomic_singleton<slow_object> slow_singleton;

TEST(AtomicSingleton, ConcurrentCreateBuildsOnce) {
  constexpr int threads = 12;
  std::atomic<int> waiting{threads};
  std::atomic<int> saw_unfinished{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      slow_singleton.create();
      if (!slow_singleton.get().finished.load()) ++saw_unfinished;
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(slow_object::constructions.load(), 1);
  EXPECT_EQ(saw_unfinished.load(), 0);
}

// --- A construction that throws leaves the word at "not built": the caller
// gets the exception, the others (spinning meanwhile) and later callers
// build it again.
struct fails_first {
  static std::atomic<int> attempts;
  fails_first() {
    if (attempts++ == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      throw std::runtime_error("first attempt fails");
    }
  }
};
std::atomic<int> fails_first::attempts{0};
KU_CONSTINIT ku::util::atomic_singleton<fails_first> failing_singleton;

TEST(AtomicSingleton, ThrowingConstructionIsRetried) {
  constexpr int threads = 8;
  std::atomic<int> failures{0}, successes{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      try {
        failing_singleton.create();
        ++successes;
      } catch (std::runtime_error const&) {
        ++failures;
      }
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(successes.load(), threads - 1);
  EXPECT_EQ(fails_first::attempts.load(), 2);
}

TEST(OnceStorage, CustomBuildAndPeek) {
  KU_CONSTINIT static ku::util::detail::once_storage<std::string> text;
  EXPECT_EQ(text.peek(), nullptr);
  EXPECT_THROW(text.get([](void*) { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_EQ(text.peek(), nullptr);
  std::string& s = text.get([](void* where) { new (where) std::string(3, 'x'); });
  EXPECT_EQ(s, "xxx");
  EXPECT_EQ(text.peek(), &s);
  EXPECT_EQ(&text.get(), &s);  // built: no second construction
}

// --- Never destroyed: the object outlives static destruction.
struct loud_object {
  ~loud_object() { std::fputs("destroyed\n", stderr); }
};
KU_CONSTINIT ku::util::atomic_singleton<loud_object> loud_singleton;

TEST(AtomicSingleton, IsNeverDestroyed) {
  EXPECT_EXIT(
      {
        loud_singleton.create();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace

// The memory manager with the real instrumentation library preloaded:
// observation and leak checking are granted, and a leak-checking manager's
// administrator sees this program's allocations.
#include "counting_observer.hpp"
#include "ku/mem/QObserverAdmin.hpp"
#include "mem_manager_cases.hpp"

#include <boost/make_shared.hpp>

#include <pthread.h>

#include <cstdlib>

namespace {

// Calls through a volatile pointer must be loaded and made at run time. A plain malloc and free
// pair could be removed by the compiler, leaving nothing to count.
void* (*volatile opaque_malloc)(std::size_t) = &std::malloc;
void (*volatile opaque_free)(void*) = &std::free;

TEST(MemoryManagerPreloaded, OptionStringsSettleTheFeatures) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces malloc; the interposer cannot be preloaded";
#endif
  ASSERT_TRUE(ku::mem::QObserverAdmin::hasKVO());
  ku_test::run_option_cases(true);
}

TEST(MemoryManagerPreloaded, LeakCheckingObservesAllocations) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces malloc; the interposer cannot be preloaded";
#endif
  ::setenv("VORTEN_MEM_MGR", "leakcheck", 1);
  ku::app::init guard;
  ASSERT_TRUE(ku::mem::manager::instance()
                  .lookup_feature(ku::mem::manager::feature::leak_checking)
                  .enabled());
  // The observer takes this variable's address, so it is declared first and outlives the test's
  // reference.
  pthread_t const self = pthread_self();
  auto observer = boost::make_shared<counting_observer>(&self);
  ASSERT_TRUE(ku::mem::QObserverAdmin_helper::add(observer));
  // One allocation and one release between add and remove give the exact counts below: 1 for
  // malloc in phase 0, 1 for free in phase 1.
  opaque_free(opaque_malloc(40));
  // Removed before the counts are read, so that allocations by the assertions cannot raise them.
  ASSERT_TRUE(ku::mem::QObserverAdmin_helper::remove(observer));
  EXPECT_EQ(observer->count(kvoMalloc, 0), 1);
  EXPECT_EQ(observer->count(kvoFree, 1), 1);
}

}  // namespace

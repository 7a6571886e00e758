// libqzkvo.so linked into the program ahead of the C library, without
// LD_PRELOAD: the administrator finds it and allocations are observed.
#include "counting_observer.hpp"
#include "ku/mem/QObserverAdmin.hpp"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>

namespace {

void* (*volatile opaque_malloc)(std::size_t) = &std::malloc;
void (*volatile opaque_free)(void*) = &std::free;

TEST(LinkedInterposer, ObservesWithoutPreload) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator comes first in the link and replaces malloc; "
                  "the interposer linked behind it intercepts nothing";
#endif
  ASSERT_EQ(std::getenv("LD_PRELOAD"), nullptr);
  ASSERT_TRUE(ku::mem::QObserverAdmin::hasKVO());
  auto admin = ku::mem::detail::QObserverAdmin_api_init(true);
  ASSERT_TRUE(admin);
  pthread_t const self = pthread_self();
  auto c = boost::make_shared<counting_observer>(&self);
  admin->add(c);
  opaque_free(opaque_malloc(40));
  admin->remove(c);
  EXPECT_EQ(c->count(kvoMalloc, 0), 1);
  EXPECT_EQ(c->count(kvoFree, 1), 1);
}

}  // namespace

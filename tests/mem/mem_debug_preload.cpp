// Leak sessions with the real interposer preloaded (see CMakeLists.txt): the
// program's own allocations on many threads, counts that make the observer
// grow the caller's vector, sessions that end and processes that fork while
// threads are inside allocation events. A hang is turned into a failure by
// an alarm in the child process each case runs in.
#include "ku/app/init.hpp"
#include "ku/mem/QObserverAdmin.hpp"
#include "ku/mem/managed_pool.hpp"
#include "ku/mem/mem_debug.hpp"
#include "ku/mem/mem_manager.hpp"
#include "support/looping_threads.hpp"
#include "support/own_process.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {

// Named in the leak reports, so exported with C names.
void leak_from_worker(int n);
void leak_at_depth(int depth);
void take_pool_blocks(ku::mem::managed_pool* pool, void** out, int n);

// Leaks `n` blocks of 24 bytes, allocating and freeing as many on the way.
__attribute__((noinline)) void leak_from_worker(int n) {
  for (int i = 0; i < n; ++i) {
    void* kept = std::malloc(24);
    void* dropped = std::malloc(48);
    asm volatile("" : : "r"(kept), "r"(dropped) : "memory");
    std::free(dropped);
  }
}

// One more call site per level of recursion.
__attribute__((noinline)) void leak_at_depth(int depth) {
  if (depth > 0) {
    leak_at_depth(depth - 1);
    asm volatile("");
  } else {
    void* p = std::malloc(8);
    asm volatile("" : : "r"(p) : "memory");
  }
}

// Takes `n` blocks from `pool` into `out`: their call site.
__attribute__((noinline)) void take_pool_blocks(ku::mem::managed_pool* pool, void** out, int n) {
  for (int i = 0; i < n; ++i) out[i] = pool->malloc();
  asm volatile("" : : "r"(out) : "memory");
}

}  // extern "C"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

void allocation_round(int, long) {
  void* p = std::malloc(32);
  p = std::realloc(p, 64);
  std::free(p);
}

// Whether a frame lies in the function of that name.
bool in_function(void const* frame, char const* name) {
  Dl_info info;
  return ::dladdr(frame, &info) != 0 && info.dli_sname != nullptr &&
         std::strcmp(info.dli_sname, name) == 0;
}

class MemDebugPreloaded : public testing::Test {
 protected:
  void SetUp() override {
    if (sanitized)
      GTEST_SKIP() << "a sanitizer's allocator replaces malloc and must be loaded first; "
                      "libqzkvo.so cannot be preloaded beside it";
    ASSERT_TRUE(ku::mem::QObserverAdmin::hasKVO()) << "run with LD_PRELOAD=libqzkvo.so";
  }

  // Runs `body` under leak checking in a child that an alarm ends if it hangs.
  static void checked(std::function<void()> const& body) {
    ku_test::in_own_process([&] {
      ::alarm(60);
      ::setenv("VORTEN_MEM_MGR", "debug", 1);
      ku::app::init guard;
      body();
      nqCheckMallocQuitLeaks();
    });
  }
};

TEST_F(MemDebugPreloaded, ThreadsLeakingAtOnceAreCountedOnceEach) {
  checked([] {
    constexpr int threads = 8, per_thread = 250;
    auto session = ku::mem::leaks::Session::Create();
    session->observe(true);
    {
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) workers.emplace_back([] { leak_from_worker(per_thread); });
      for (auto& w : workers) w.join();
    }
    session->observe(false);
    std::vector<ku::mem::leaks::callsite> sites;
    session->snapshot(sites);
    std::uint32_t live = 0;
    int found = 0;
    for (auto const& s : sites) {
      if (s.first.size() == 0 || !in_function(s.first[0], "leak_from_worker")) continue;
      ++found;
      live += s.second.live_blocks;
      EXPECT_EQ(s.second.smallest_size, 24u);
      EXPECT_EQ(s.second.largest_size, 24u);
    }
    EXPECT_GE(found, 1);
    EXPECT_EQ(live, static_cast<std::uint32_t>(threads * per_thread));
  });
}

TEST_F(MemDebugPreloaded, CountsThatOutgrowTheLastCountNeverWaitForThemselves) {
  checked([] {
    nqMemDebugClearMarker();
    unsigned* counts = nullptr;
    unsigned last = 0;
    // Depths that stay apart within a trace's 48 frames.
    for (int depth = 0; depth < 36; ++depth) {
      leak_at_depth(depth);
      unsigned const n = nqMemDebugCountAndTag(&counts);
      EXPECT_GT(n, last);
      last = n;
      EXPECT_EQ(nqMemDebugCountTagged(&counts), n);
    }
  });
}

TEST_F(MemDebugPreloaded, SessionsComeAndGoWhileThreadsAllocate) {
  checked([] {
    ku_test::looping_threads threads(6, &allocation_round);
    unsigned* counts = nullptr;
    for (int round = 0; round < 100; ++round) {
      nqMemDebugClearMarker();
      threads.wait_rounds(20);
      nqMemDebugCountAndTag(&counts);
      threads.wait_rounds(20);
      nqMemDebugCountTagged(&counts);
      if (round % 2) nqCheckMallocStopLeaks();
      nqCheckMallocQuitLeaks();
    }
  });
}

TEST_F(MemDebugPreloaded, AForkWhileThreadsAllocateLeavesTheChildFree) {
  checked([] {
    nqMemDebugClearMarker();
    ku_test::looping_threads threads(6, &allocation_round);
    for (int round = 0; round < 30; ++round) {
      threads.wait_rounds(20);
      std::fflush(nullptr);
      pid_t const child = ::fork();
      if (child == 0) {
        ::alarm(10);
        unsigned* counts = nullptr;
        nqMemDebugCountAndTag(&counts);
        void* p = std::malloc(100);
        std::free(p);
        nqCheckMallocQuitLeaks();
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    }
    unsigned* counts = nullptr;
    nqMemDebugCountAndTag(&counts);
  });
}

// Without pooling a managed pool hands every block to operator new on its
// own, so a leak session sees each live one at the site that took it from
// the pool, whichever way the session was started.
TEST_F(MemDebugPreloaded, EveryBlockOfAPoolWithoutPoolingIsCountedAtItsSite) {
  enum class start { session, clear_marker };
  for (start const how : {start::session, start::clear_marker}) {
    SCOPED_TRACE(how == start::session ? "leaks::Session" : "nqMemDebugClearMarker");
    checked([how] {
      auto const& features = ku::mem::manager::instance();
      ASSERT_FALSE(features.lookup_feature(ku::mem::manager::feature::pooling).enabled());
      ASSERT_TRUE(features.lookup_feature(ku::mem::manager::feature::observation).enabled());
      // 40 bytes: the pool forwards the size as given, not rounded to its chunk size.
      constexpr std::size_t block_size = 40;
      constexpr int taken = 300, kept = 120;
      std::unique_ptr<ku::mem::managed_pool> pool = ku::mem::create_managed_pool(block_size, 64);
      std::vector<void*> blocks(taken);

      std::unique_ptr<ku::mem::leaks::Session> session;
      if (how == start::session) {
        session = ku::mem::leaks::Session::Create();
        session->observe(true);
      } else {
        nqMemDebugClearMarker();
      }
      take_pool_blocks(pool.get(), blocks.data(), taken);
      for (int i = kept; i < taken; ++i) pool->free(blocks[i]);

      if (session) {
        session->observe(false);
        std::vector<ku::mem::leaks::callsite> snapshot;
        session->snapshot(snapshot);
        int sites = 0;
        for (auto const& s : snapshot) {
          bool ours = false;
          for (std::size_t f = 0; f < s.first.size() && !ours; ++f)
            ours = in_function(s.first[f], "take_pool_blocks");
          if (!ours) continue;
          ++sites;
          EXPECT_EQ(s.second.live_blocks, static_cast<std::uint32_t>(kept));
          EXPECT_EQ(s.second.smallest_size, block_size);
          EXPECT_EQ(s.second.largest_size, block_size);
        }
        EXPECT_EQ(sites, 1);
        for (int i = 0; i < kept; ++i) pool->free(blocks[i]);
      } else {
        // The pool's site is the one tagged site whose count falls from
        // `kept` to 0 when the kept blocks go back.
        unsigned* counts = nullptr;
        unsigned const n = nqMemDebugCountAndTag(&counts);
        std::vector<unsigned> const before(counts, counts + n);
        for (int i = 0; i < kept; ++i) pool->free(blocks[i]);
        ASSERT_EQ(nqMemDebugCountTagged(&counts), n);
        int sites = 0;
        for (unsigned i = 0; i < n; ++i) {
          if (before[i] == counts[i]) continue;
          ++sites;
          EXPECT_EQ(before[i], static_cast<unsigned>(kept));
          EXPECT_EQ(counts[i], 0u);
        }
        EXPECT_EQ(sites, 1);
      }
    });
  }
}

}  // namespace

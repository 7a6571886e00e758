// Leak sessions with the real interposer preloaded (see CMakeLists.txt): the
// program's own allocations on many threads, counts that make the observer
// grow the caller's vector, sessions that end and processes that fork while
// threads are inside allocation events. A hang is turned into a failure by
// an alarm in the child process each case runs in.
#include "ku/app/init.hpp"
#include "ku/mem/QObserverAdmin.hpp"
#include "ku/mem/mem_debug.hpp"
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

}  // namespace

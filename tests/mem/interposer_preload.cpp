// libqzkvo.so, preloaded, under the observer administrator: what real
// allocations of this process report, on every thread, around fork, inside
// the dynamic loader and the unwinder, and what a real program's count is
// against valgrind's.
#include "counting_observer.hpp"
#include "ku/mem/QObserverAdmin.hpp"
#include "support/run_command.hpp"

#include <boost/make_shared.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using ku::mem::QObserverAdmin;

// A function of this executable that allocates, for the frames check.
extern "C" void* kvo_test_allocate_here(std::size_t n);
extern "C" __attribute__((noinline, visibility("default"))) void* kvo_test_allocate_here(
    std::size_t n) {
  void* p = std::malloc(n);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return p;
}

namespace {

// Through pointers the compiler cannot see through: it removes a malloc
// whose block is freed unused.
void* (*volatile opaque_malloc)(std::size_t) = &std::malloc;
void (*volatile opaque_free)(void*) = &std::free;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// A thread that allocates from before main until the end of the process.
struct early_allocator {
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  pthread_t id{};
  std::thread thread;
  early_allocator()
      : thread([this] {
          id = pthread_self();
          while (!stop.load()) {
            delete new std::string(100, 'x');
            ++rounds;
            std::this_thread::yield();
          }
        }) {}
  ~early_allocator() {
    stop = true;
    thread.join();
  }
};
early_allocator early;

class Interposer : public testing::Test {
 protected:
  void SetUp() override {
    if (sanitized)
      GTEST_SKIP() << "a sanitizer's allocator replaces malloc and must be loaded first; "
                      "libqzkvo.so cannot be preloaded beside it";
    ASSERT_TRUE(QObserverAdmin::hasKVO()) << "run with LD_PRELOAD=" KU_KVO_LIBRARY;
    admin_ = ku::mem::detail::QObserverAdmin_api_init(true);
    ASSERT_TRUE(admin_);
    attached_.reserve(8);  // no allocation of ours once an observer counts
  }
  void TearDown() override {
    if (!admin_) return;
    for (auto& o : attached_) admin_->remove(o);
  }

  boost::shared_ptr<counting_observer> attach(pthread_t const* only) {
    auto c = boost::make_shared<counting_observer>(only);
    admin_->add(c);
    attached_.push_back(c);
    return c;
  }
  boost::shared_ptr<counting_observer> attach_this_thread() {
    pthread_t const self = pthread_self();
    return attach(&self);
  }
  void stacks(unsigned long bits) {
    std::bitset<4> mask(bits);
    admin_->collect_stacks(mask);
  }

  boost::shared_ptr<QObserverAdmin> admin_;
  std::vector<ku::mem::obs_type> attached_;
};

TEST_F(Interposer, TheProcessMallocIsTheInterposers) {
  void* lib = dlopen("libqzkvo.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(dlsym(lib, "malloc"), dlsym(RTLD_DEFAULT, "malloc"));
  EXPECT_EQ(dlsym(lib, "reallocarray"), dlsym(RTLD_DEFAULT, "reallocarray"));
  dlclose(lib);
}

// Each call reports one before- and one after-event of its kind, in one
// record, with the size asked for.
TEST_F(Interposer, EveryAllocationCallReportsItsKind) {
  auto c = attach_this_thread();
  struct state {
    void* p = nullptr;
    void* q = nullptr;
  } s;
  struct step {
    char const* name;
    std::function<void()> call;
    int kind;
    std::size_t size, count;
  };
  std::vector<step> const steps = {
      {"malloc", [&] { s.p = std::malloc(10); }, kvoMalloc, 10, 0},
      {"realloc", [&] { s.p = std::realloc(s.p, 100); }, kvoRealloc, 100, 0},
      {"reallocarray", [&] { s.p = reallocarray(s.p, 4, 50); }, kvoRealloc, 200, 0},
      {"free", [&] { std::free(s.p); }, kvoFree, 0, 0},
      {"calloc", [&] { s.p = std::calloc(3, 8); }, kvoCalloc, 8, 3},
      {"free(calloc)", [&] { std::free(s.p); }, kvoFree, 0, 0},
      {"posix_memalign", [&] { ASSERT_EQ(posix_memalign(&s.p, 64, 100), 0); }, kvoMalloc, 100, 0},
      {"aligned_alloc", [&] { s.q = aligned_alloc(64, 128); }, kvoMalloc, 128, 0},
      {"free(aligned)", [&] { std::free(s.q); }, kvoFree, 0, 0},
      {"memalign", [&] { s.q = memalign(32, 40); }, kvoMalloc, 40, 0},
      {"valloc", [&] { std::free(s.q), s.q = valloc(10); }, kvoMalloc, 10, 0},
      {"pvalloc", [&] { std::free(s.q), s.q = pvalloc(10); }, kvoMalloc, 10, 0},
      {"strdup", [&] { std::free(s.q), s.q = strdup("abc"); }, kvoMalloc, 4, 0},
      {"operator new", [&] { std::free(s.q), s.q = ::operator new(24); }, kvoMalloc, 24, 0},
      // Rounded up to the alignment for aligned_alloc.
      {"aligned new",
       [&] {
         ::operator delete(s.q);
         s.q = ::operator new(24, std::align_val_t(64));
       },
       kvoMalloc, 64, 0},
      {"aligned delete", [&] { ::operator delete(s.q, std::align_val_t(64)); }, kvoFree, 0, 0},
      {"free(posix_memalign)", [&] { std::free(s.p); }, kvoFree, 0, 0},
      {"free(NULL)", [&] { opaque_free(nullptr); }, kvoFree, 0, 0},
  };
  for (step const& st : steps) {
    long before[4];
    for (int k = 0; k < 4; ++k) before[k] = c->count(k, 0);
    long const kept = c->scratch_kept;
    st.call();
    for (int k = 0; k < 4; ++k) {
      // A step may free the previous step's blocks first.
      if (k == kvoFree && st.kind != kvoFree) continue;
      EXPECT_EQ(c->count(k, 0) - before[k], k == st.kind ? 1 : 0) << st.name << " kind " << k;
    }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(c->count(k, 0), c->count(k, 1)) << st.name;
    EXPECT_GT(c->scratch_kept, kept) << st.name;
    if (st.kind != kvoFree) {
      EXPECT_EQ(c->last_size, st.size) << st.name;
      EXPECT_EQ(c->last_count, st.count) << st.name;
    }
  }
  EXPECT_EQ(c->scratch_null_before,
            c->count(0, 0) + c->count(1, 0) + c->count(2, 0) + c->count(3, 0));
}

TEST_F(Interposer, ErrnoIsWhatTheCallLeft) {
  auto c = attach_this_thread();
  errno = 4321;
  void* p = std::malloc(8);
  EXPECT_EQ(errno, 4321);
  std::free(p);
  EXPECT_EQ(errno, 4321);
  void* q = nullptr;
  EXPECT_EQ(posix_memalign(&q, 3, 8), EINVAL);
  EXPECT_EQ(errno, 4321);
  volatile std::size_t huge = SIZE_MAX / 2;  // out of sight of the compiler's checks
  EXPECT_EQ(std::malloc(huge), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  errno = 0;
  EXPECT_EQ(reallocarray(nullptr, huge, 4), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_GT(c->events(), 0);
}

// Allocations inside a hook raise no events of their own.
TEST_F(Interposer, NoEventInsideAnEvent) {
  class allocating : public counting_observer {
   public:
    using counting_observer::counting_observer;
    void malloc_pre(kvoEventArgs const& a) override {
      opaque_free(opaque_malloc(32));
      delete new int(3);
      counting_observer::malloc_pre(a);
    }
  };
  pthread_t const self = pthread_self();
  auto c = boost::make_shared<allocating>(&self);
  admin_->add(c);
  attached_.push_back(c);
  std::free(kvo_test_allocate_here(16));
  EXPECT_EQ(c->count(kvoMalloc, 0), 1);
  EXPECT_EQ(c->count(kvoFree, 0), 1);
}

TEST_F(Interposer, StacksFollowTheMask) {
  auto c = attach_this_thread();
  stacks(0b0001);
  void* p = kvo_test_allocate_here(16);
  ASSERT_GT(c->last_frames, 0u);
  EXPECT_LE(c->last_frames, kvo_max_frames);
  Dl_info info{};
  ASSERT_NE(dladdr(c->last_frame0, &info), 0);
  ASSERT_NE(info.dli_sname, nullptr);
  EXPECT_STREQ(info.dli_sname, "kvo_test_allocate_here");
  std::free(p);
  EXPECT_EQ(c->last_frames, 0u);  // no stacks for free
  stacks(0);
  std::free(kvo_test_allocate_here(16));
  EXPECT_EQ(c->last_frames, 0u);
}

// With stacks on, allocations inside dlopen, dl_iterate_phdr's callback and
// a C++ throw (the unwinder's own state) capture without waiting on a lock
// their own thread holds; another thread loads and unloads meanwhile.
TEST_F(Interposer, CaptureInsideTheLoaderAndTheUnwinder) {
  auto c = attach(nullptr);
  stacks(0b1111);
  std::atomic<bool> stop{false};
  std::thread loader([&] {
    while (!stop) {
      if (void* h = dlopen("libBrokenLocale.so.1", RTLD_NOW)) dlclose(h);
    }
  });
  for (int i = 0; i < 50; ++i) {
    void* h = dlopen("libanl.so.1", RTLD_NOW);
    ASSERT_NE(h, nullptr) << dlerror();
    dlclose(h);
    dl_iterate_phdr(
        [](dl_phdr_info*, std::size_t, void*) {
          opaque_free(opaque_malloc(8));
          return 0;
        },
        nullptr);
    try {
      throw std::runtime_error("through the unwinder");
    } catch (std::runtime_error const&) {
    }
  }
  stop = true;
  loader.join();
  EXPECT_GT(c->count(kvoMalloc, 0), 100);
}

TEST_F(Interposer, ThreadsStartedBeforeMainAreObserved) {
  ASSERT_GT(early.rounds.load() + 1, 0);
  while (early.rounds.load() == 0) std::this_thread::yield();
  pthread_t const id = early.id;
  auto c = attach(&id);
  long const rounds = early.rounds;
  while (early.rounds.load() < rounds + 10) std::this_thread::yield();
  EXPECT_GE(c->count(kvoMalloc, 0), 10);
  EXPECT_GE(c->count(kvoFree, 0), 9);
}

// Counts each thread's events in its own thread-local counters.
class per_thread : public ku::mem::QObserverBase {
 public:
  static thread_local long pre, post;
  void malloc_pre(kvoEventArgs const&) override { ++pre; }
  void malloc_post(kvoEventArgs const&) override { ++post; }
  void free_pre(kvoEventArgs const&) override { ++pre; }
  void free_post(kvoEventArgs const&) override { ++post; }
};
thread_local long per_thread::pre = 0;
thread_local long per_thread::post = 0;

// Every thread's events pair up, in a window the thread counts itself.
TEST_F(Interposer, ConcurrentThreadsPairTheirEvents) {
  ku::mem::obs_type o(new per_thread);
  admin_->add(o);
  attached_.push_back(o);
  constexpr int rounds = 20000;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      long const pre0 = per_thread::pre, post0 = per_thread::post;
      for (int i = 0; i < rounds; ++i) opaque_free(opaque_malloc(16 + i % 64));
      if (per_thread::pre - pre0 != 2 * rounds || per_thread::post - post0 != 2 * rounds) ++bad;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(Interposer, ForkedChildKeepsWorking) {
  auto c = attach_this_thread();
  opaque_free(opaque_malloc(8));
  long const before = c->events();
  ASSERT_GT(before, 0);
  pid_t const pid = fork();
  if (pid == 0) {
    // Delivery is gone for good in the child; allocation, threads and exec work.
    std::string s(1000, 'c');
    std::free(strdup(s.c_str()));
    std::thread([] { delete new int(1); }).join();
    if (c->events() != before) _exit(2);
    if (ku::mem::QObserverAdmin_helper::add(ku::mem::obs_type())) _exit(3);
    execl("/bin/sh", "sh", "-c", "exit $(echo 7)", static_cast<char*>(nullptr));
    _exit(4);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
  long const after_fork = c->events();
  opaque_free(opaque_malloc(8));
  EXPECT_EQ(c->events(), after_fork + 4);  // the parent is observed again
}

// A real program's allocation calls against valgrind's heap summary: the
// workload's count under the interposer equals the difference valgrind
// reports between running it 3 times and not at all.
TEST_F(Interposer, RealProgramCountMatchesValgrind) {
  if (!ku_test::have_program("valgrind")) GTEST_SKIP() << "valgrind is not installed";
  auto valgrind_totals = [](int repetitions) {
    std::string const out = ku_test::run_command(
        "env -u LD_PRELOAD valgrind --tool=memcheck --leak-check=no " KU_KVO_COUNT_PROGRAM " " +
        std::to_string(repetitions) + " 2>&1");
    // "total heap usage: 1,234 allocs, 1,230 frees, ..."
    std::string const label = "total heap usage: ";
    auto at = out.find(label);
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos) return std::make_pair(-1L, -1L);
    std::string summary = out.substr(at + label.size(), out.find('\n', at) - at - label.size());
    summary.erase(std::remove(summary.begin(), summary.end(), ','), summary.end());
    long allocs = -1, frees = -1;
    EXPECT_EQ(std::sscanf(summary.c_str(), "%ld allocs %ld frees", &allocs, &frees), 2) << out;
    return std::make_pair(allocs, frees);
  };
  std::string const ours =
      ku_test::run_command("env LD_PRELOAD=" KU_KVO_LIBRARY " " KU_KVO_COUNT_PROGRAM " 3");
  long allocs = 0, frees = 0;
  ASSERT_EQ(std::sscanf(ours.c_str(), "allocs %ld frees %ld", &allocs, &frees), 2) << ours;
  auto const none = valgrind_totals(0);
  auto const three = valgrind_totals(3);
  EXPECT_GT(allocs, 3 * 40 * 2);
  EXPECT_EQ(allocs, three.first - none.first);
  EXPECT_EQ(frees, three.second - none.second);
}

}  // namespace

// A detached child must be reaped even when no reaper thread can start (a
// thread limit reached). This executable stands in for pthread_create and
// refuses new threads while a test says so, as RLIMIT_NPROC does for a user
// at its limit (a limit that root, which runs these tests, does not feel).
#include "ku/process/process.hpp"
#include "proc_files.hpp"
#include "test_commands.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace {

std::atomic<bool> refuse_threads{false};

using create_function = int (*)(pthread_t*, pthread_attr_t const*, void* (*)(void*), void*);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, pthread_attr_t const* attr, void* (*start)(void*),
                              void* arg) {
  if (refuse_threads) return EAGAIN;
  static create_function const next =
      reinterpret_cast<create_function>(::dlsym(RTLD_NEXT, "pthread_create"));
  return next(thread, attr, start, arg);
}

namespace {

namespace kp = ku::process;

// A running child that ends when told, through a pipe it reads.
struct held_child {
  int fds[2] = {-1, -1};
  int pid = 0;

  held_child() {
    if (::pipe(fds) != 0) return;
    kp::context ctx;
    ctx.inherited_handles().insert(fds[0]);
    kp::process child(ku_test::shell("read line <&" + std::to_string(fds[0])), ctx);
    pid = child.id();
    refuse_threads = true;
    // The handle goes here, detaching a child that runs while no thread can start.
  }
  void release() {
    if (::write(fds[1], "go\n", 3) != 3) ADD_FAILURE() << "write";
  }
  ~held_child() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

bool reaped(int pid) { return ku_test::proc_state(pid) == 0; }

TEST(reaper_thread_limit, LaterLaunchReapsAChildWhoseReaperCouldNotStart) {
  held_child held;
  ASSERT_GT(held.pid, 0);
  held.release();
  ASSERT_TRUE(ku_test::eventually([&] { return ku_test::proc_state(held.pid) == 'Z'; }));
  // Threads are still refused: the next launch reaps the ended child itself.
  kp::process later(ku_test::make("/bin/true"));
  EXPECT_EQ(later.exit_status(), 0);
  EXPECT_TRUE(ku_test::eventually([&] { return reaped(held.pid); })) << "a zombie stays";
  refuse_threads = false;
}

TEST(reaper_thread_limit, ReaperStartsOnceThreadsCanStartAgain) {
  held_child held;
  ASSERT_GT(held.pid, 0);
  refuse_threads = false;
  // The next launch starts the reaper, which then waits for the child.
  kp::process later(ku_test::make("/bin/true"));
  EXPECT_EQ(later.exit_status(), 0);
  EXPECT_NE(ku_test::proc_state(held.pid), 0) << "still running";
  held.release();
  EXPECT_TRUE(ku_test::eventually([&] { return reaped(held.pid); })) << "a zombie stays";
}

}  // namespace

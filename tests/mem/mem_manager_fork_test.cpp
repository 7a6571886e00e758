// The manager's fork handler allocates nothing: the launcher's child runs it
// between fork and execve. This program replaces malloc and its kin; in a
// forked child (marked by a fork handler registered before the manager's,
// so it runs first) an allocation ends the child with status 99. The
// sanitizers bring allocators of their own, so there the test is skipped.
#include "ku/app/init.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KU_TEST_WATCHES_ALLOCATION 1

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
}

namespace {

volatile sig_atomic_t forked_child = 0;

void refuse_in_forked_child() {
  if (forked_child) ::_exit(99);
}

bool const fork_watch = [] {
  ::pthread_atfork(nullptr, nullptr, [] { forked_child = 1; });
  return true;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) void* malloc(std::size_t n) {
  refuse_in_forked_child();
  return __libc_malloc(n);
}
extern "C" __attribute__((visibility("default"))) void* calloc(std::size_t n, std::size_t size) {
  refuse_in_forked_child();
  return __libc_calloc(n, size);
}
extern "C" __attribute__((visibility("default"))) void* realloc(void* p, std::size_t n) {
  refuse_in_forked_child();
  return __libc_realloc(p, n);
}
#endif

namespace {

TEST(MemoryManagerFork, TheChildHandlerAllocatesNothing) {
#if !defined(KU_TEST_WATCHES_ALLOCATION)
  GTEST_SKIP() << "the sanitizer owns malloc; a test program cannot watch it";
#else
  ASSERT_TRUE(fork_watch);
  { ku::app::init guard; }  // registers the manager's handler, which stays
  for (char const* name : {"MallocStackLogging", "MallocGuardEdges", "MallocScribble",
                           "MallocCheckHeapStart", "MallocErrorAbort"})
    ::setenv(name, "1", 1);
  pid_t const child = ::fork();
  if (child == 0) {
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "Malloc", 6) == 0) ::_exit(1);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 99) << "the child allocated";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a Malloc variable survived";
#endif
}

}  // namespace

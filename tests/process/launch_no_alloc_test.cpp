// Between fork and execve the launcher's child must not allocate: the
// allocator may have been mid-operation on another thread at the fork. This
// executable replaces malloc and its kin; in a forked child (marked by a
// fork handler) an allocation ends the child at once with status 99, which a
// launch then shows instead of the program's own status or failure record.
// The sanitizers bring allocators of their own, so there the test is skipped.
#include "ku/process/process.hpp"
#include "ku/process/process_error.hpp"

#include "proc_files.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <new>
#include <string>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KU_TEST_WATCHES_ALLOCATION 1

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

volatile sig_atomic_t forked_child = 0;
// Armed by a test: the parent's first allocation after its next fork fails.
volatile sig_atomic_t fail_after_fork = 0;
volatile sig_atomic_t failing_now = 0;

void refuse_in_forked_child() {
  if (forked_child) {
    static char const text[] = "allocation between fork and execve\n";
    ssize_t const ignored = ::write(2, text, sizeof text - 1);
    (void)ignored;
    ::_exit(99);
  }
}

bool fails_in_parent() {
  if (!failing_now) return false;
  failing_now = 0;
  return true;
}

bool const fork_watch = [] {
  ::pthread_atfork(
      nullptr, [] { failing_now = fail_after_fork; fail_after_fork = 0; }, [] { forked_child = 1; });
  return true;
}();

}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  refuse_in_forked_child();
  if (fails_in_parent()) return nullptr;
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  refuse_in_forked_child();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  refuse_in_forked_child();
  return __libc_realloc(p, n);
}
void* memalign(std::size_t alignment, std::size_t n) {
  refuse_in_forked_child();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  refuse_in_forked_child();
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
  refuse_in_forked_child();
  return __libc_memalign(alignment, n);
}
}
#endif

namespace {

namespace kp = ku::process;

TEST(launch_no_alloc, ChildAllocatesNothingBeforeExec) {
#ifndef KU_TEST_WATCHES_ALLOCATION
  GTEST_SKIP() << "the sanitizers own the allocator";
#else
  ASSERT_TRUE(fork_watch);
  // Every step the child can take: pipes, files, inherited ends, a
  // directory, and a failure record.
  kp::iopipe in(std::ios_base::in | std::ios_base::out), out(std::ios_base::in | std::ios_base::out);
  kp::iopipe extra(std::ios_base::in | std::ios_base::out);
  kp::context ctx;
  ctx.std_in(kp::pipe_from(in)).std_out(kp::pipe_to(out)).std_err(kp::merge_with_stdout());
  ctx.inherit_pipe(extra, std::ios_base::out);
  ctx.directory(std::string("/tmp"));
  kp::command cat("/bin/cat");
  kp::process child(cat, ctx);
  in << "through\n";
  in.close_for_write();
  std::string line;
  std::getline(out, line);
  EXPECT_EQ(line, "through");
  EXPECT_EQ(child.exit_status(), 0);

  kp::context failing;
  failing.std_out(kp::discard()).std_in(kp::read_from_file("/no/such/file"));
  try {
    kp::process never(kp::command("/bin/true"), failing);
    ADD_FAILURE() << "the child ended without its failure record (status "
                  << never.exit_status() << ")";
  } catch (kp::process_init_error const& e) {
    EXPECT_NE(std::string(e.what()).find("open_post_fork"), std::string::npos) << e.what();
  }
#endif
}

TEST(launch_no_alloc, AllocationFailureInTheParentAfterForkLeavesNoOwnerlessChild) {
#ifndef KU_TEST_WATCHES_ALLOCATION
  GTEST_SKIP() << "the sanitizers own the allocator";
#else
  ASSERT_TRUE(fork_watch);
  kp::command const cmd("/bin/true");
  kp::context const ctx;
  fail_after_fork = 1;
  try {
    kp::process child(cmd, ctx);
    failing_now = 0;
    EXPECT_EQ(child.exit_status(), 0);
  } catch (std::bad_alloc const&) {
    failing_now = 0;
    EXPECT_TRUE(ku_test::no_children_left()) << "the launch failed and left its child behind";
  }
#endif
}

}  // namespace

// Before execve the launcher's child must not allocate: it shares the
// parent's heap, or, forked, holds a copy of it that another thread may have
// been changing at the fork. This executable replaces malloc and its kin; in
// any process but the test's own (told by the kernel's answer to getpid, not
// by a fork handler, which a launched child does not run) an allocation ends
// that process at once with status 99, which a launch then shows instead of
// the program's own status or failure record. The sanitizers bring
// allocators of their own, so there the test is skipped.
#include "ku/process/process.hpp"
#include "ku/process/process_error.hpp"
#include "proc_files.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// 0 until static initialisation, before which the C++ runtime allocates and
// no launch runs.
long const test_process = ::syscall(SYS_getpid);
// Armed by a test: the first allocation while this process has a child fails.
volatile sig_atomic_t fail_with_a_child = 0;

void refuse_in_child() {
  if (test_process != 0 && ::syscall(SYS_getpid) != test_process) {
    static char const text[] = "allocation between fork and execve\n";
    ::syscall(SYS_write, 2, text, sizeof text - 1);
    ::syscall(SYS_exit_group, 99);
  }
}

// Whether the launch has made its child, running or ended: waitid answers
// ECHILD when there is none.
bool fails_in_parent() {
  if (!fail_with_a_child) return false;
  siginfo_t info;
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  fail_with_a_child = 0;
  return true;
}

}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  refuse_in_child();
  if (fails_in_parent()) return nullptr;
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  refuse_in_child();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  refuse_in_child();
  return __libc_realloc(p, n);
}
void* memalign(std::size_t alignment, std::size_t n);  // obsolete: no header declares it
void* memalign(std::size_t alignment, std::size_t n) {
  refuse_in_child();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  refuse_in_child();
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
  refuse_in_child();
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
  // Every step the child can take: pipes, files, inherited ends, a
  // directory, and a failure record.
  kp::iopipe in(std::ios_base::in | std::ios_base::out),
      out(std::ios_base::in | std::ios_base::out);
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
    ADD_FAILURE() << "the child ended without its failure record (status " << never.exit_status()
                  << ")";
  } catch (kp::process_init_error const& e) {
    EXPECT_NE(std::string(e.what()).find("open_post_fork"), std::string::npos) << e.what();
  }
#endif
}

TEST(launch_no_alloc, AllocationFailureOnceTheChildExistsLeavesNoOwnerlessChild) {
#ifndef KU_TEST_WATCHES_ALLOCATION
  GTEST_SKIP() << "the sanitizers own the allocator";
#else
  kp::command const cmd("/bin/true");
  kp::context const ctx;
  fail_with_a_child = 1;
  try {
    kp::process child(cmd, ctx);
    fail_with_a_child = 0;
    EXPECT_EQ(child.exit_status(), 0);
  } catch (std::bad_alloc const&) {
    fail_with_a_child = 0;
    EXPECT_TRUE(ku_test::no_children_left()) << "the launch failed and left its child behind";
  }
#endif
}

}  // namespace

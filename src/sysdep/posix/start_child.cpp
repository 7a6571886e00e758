// Starting a launched child in constant time.
//
// fork copies the parent's page tables, so its cost grows with the parent's
// resident memory. The child is made instead with clone(CLONE_VM |
// CLONE_VFORK), as vfork and posix_spawn do: it runs in the parent's address
// space, on a stack of its own, while the launching thread is suspended
// until the child has called execve or ended. Rules for that child (kept by
// post_fork.cpp):
//  - it writes nothing the parent reads but its own stack and the error pipe:
//    no errno (the parent thread's), no C library wrapper, no sanitizer
//    bookkeeping (so raw system calls only, from uninstrumented code), and
//    stream records it changes are copies on its stack;
//  - every signal, the C library's internal ones included, is blocked from
//    before the clone until the child has given caught signals default
//    handling: a handler of the parent would run on the parent's memory;
//  - no fork handler runs in it (the clone is a raw system call, and the
//    child runs none of the parent's code before execve, so handlers that
//    repair the parent's state for a child that goes on have nothing to do);
//  - a stack overrun hits a guard page and ends the child, instead of
//    writing over the parent's memory.
//
// fork remains where such a child cannot serve, and the child then runs
// the same steps in a copy of the parent:
//  - a child that changes its user: the kernel marks the memory of a
//    process whose effective ids change as not dumpable, and a child that
//    shares memory would mark the parent's (no core dump, /proc files of
//    root);
//  - kernels or sandboxes that refuse the child (clone answering ENOSYS,
//    EINVAL or EPERM, as a seccomp filter or an emulator may).
#include "sysdep/posix/child_plan.hpp"
#include "sysdep/posix/raw_syscall.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

// clone on a new stack: in the child, calls entry(arg) there. The C
// library's clone cannot serve: ThreadSanitizer intercepts it and treats
// every clone as a fork, resetting its own state from the child.
//   rdi flags, rsi stack top, rdx entry, rcx arg; returns the pid or -errno.
__asm__(
    ".text\n"
    ".p2align 4\n"
    ".globl ku_sysdep_clone_on_stack\n"
    ".hidden ku_sysdep_clone_on_stack\n"
    ".type ku_sysdep_clone_on_stack, @function\n"
    "ku_sysdep_clone_on_stack:\n"
#ifdef __CET__
    "  endbr64\n"
#endif
    "  andq $-16, %rsi\n"
    "  subq $16, %rsi\n"
    "  movq %rdx, 0(%rsi)\n"  // entry and arg wait on the child's stack
    "  movq %rcx, 8(%rsi)\n"
    "  xorl %edx, %edx\n"  // parent_tid, child_tid, tls: none
    "  xorl %r10d, %r10d\n"
    "  xorl %r8d, %r8d\n"
    "  movl $56, %eax\n"  // SYS_clone
    "  syscall\n"
    "  testq %rax, %rax\n"
    "  jnz 1f\n"
    "  xorl %ebp, %ebp\n"  // child: outermost frame
    "  popq %rax\n"
    "  popq %rdi\n"
    "  callq *%rax\n"
    "  movl $1, %edi\n"    // entry never returns; should it, end here
    "  movl $231, %eax\n"  // SYS_exit_group
    "  syscall\n"
    "  hlt\n"
    "1:\n"
    "  ret\n"
    ".size ku_sysdep_clone_on_stack, .-ku_sysdep_clone_on_stack\n");

extern "C" long ku_sysdep_clone_on_stack(unsigned long flags, void* stack_top, void (*entry)(void*),
                                         void* arg);

namespace ku {
namespace sysdep {
namespace posix {
namespace detail {

namespace {

// The child's steps need a few KiB; the rest is margin.
constexpr std::size_t child_stack_size = 64 * 1024;

// A child's stack: a guard page, then the stack proper.
class child_stack {
 public:
  // Mapped once and kept for the next launch: one launch at a time takes
  // the spare, others map their own. An atomic slot, not a list under a
  // lock, so that a fork from another thread never inherits it held.
  static void* take() noexcept {
    void* const spare_stack = spare.exchange(nullptr);
    if (spare_stack != nullptr) return spare_stack;
    void* const stack = ::mmap(nullptr, size(), PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return nullptr;
    if (::mprotect(stack, page(), PROT_NONE) == -1) {
      ::munmap(stack, size());
      return nullptr;
    }
    return stack;
  }
  static void give_back(void* stack) noexcept {
    void* expected = nullptr;
    if (!spare.compare_exchange_strong(expected, stack)) ::munmap(stack, size());
  }
  static void* top(void* stack) noexcept { return static_cast<char*>(stack) + size(); }

 private:
  static std::size_t page() noexcept {
    static std::size_t const bytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return bytes;
  }
  static std::size_t size() noexcept { return page() + child_stack_size; }

  static std::atomic<void*> spare;
};

std::atomic<void*> child_stack::spare{nullptr};

bool refuses_shared_memory_child(long result) {
  return result == -ENOSYS || result == -EINVAL || result == -EPERM;
}

// Every signal blocked on this thread, the C library's own included, while
// it lives.
class all_signals_blocked {
 public:
  all_signals_blocked() noexcept {
    kernel_sigset const all = ~0UL;
    raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all),
                reinterpret_cast<long>(&saved_), kernel_sigset_size);
  }
  ~all_signals_blocked() {
    raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&saved_), 0,
                kernel_sigset_size);
  }
  all_signals_blocked(all_signals_blocked const&) = delete;
  all_signals_blocked& operator=(all_signals_blocked const&) = delete;

 private:
  kernel_sigset saved_ = 0;
};

// With every signal blocked.
long fork_child(child_plan const& plan) noexcept {
  pid_t const forked = ::fork();
  if (forked == 0) run_child(const_cast<child_plan*>(&plan));
  return forked == -1 ? -errno : forked;
}

}  // namespace

long start_child(child_plan const& plan) noexcept {
  if (plan.change_identity) {
    all_signals_blocked const blocked;
    return fork_child(plan);
  }
  void* const stack = child_stack::take();
  if (stack == nullptr) return -errno;
  long pid;
  {
    all_signals_blocked const blocked;
    pid = ku_sysdep_clone_on_stack(CLONE_VM | CLONE_VFORK | SIGCHLD, child_stack::top(stack),
                                   &run_child, const_cast<child_plan*>(&plan));
    if (refuses_shared_memory_child(pid)) pid = fork_child(plan);
  }
  child_stack::give_back(stack);
  return pid;
}

}  // namespace detail
}  // namespace posix
}  // namespace sysdep
}  // namespace ku

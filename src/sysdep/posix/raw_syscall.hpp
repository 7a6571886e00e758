// System calls without the C library: no errno, no cancellation point, no
// interposed wrapper (the sanitizers intercept close, sigaction, _exit and
// clone and keep state of their own about them). For code that runs in a
// child sharing the parent's memory, where errno is the parent thread's and
// a wrapper's bookkeeping would be written into the parent. Linux x86-64.
#ifndef KU_SRC_SYSDEP_POSIX_RAW_SYSCALL_HPP
#define KU_SRC_SYSDEP_POSIX_RAW_SYSCALL_HPP

namespace ku {
namespace sysdep {
namespace posix {
namespace detail {

// The kernel's answer: a result, or -errno for a failure.
inline long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0) noexcept {
  register long r10 __asm__("r10") = d;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return result;
}

// A signal mask as the kernel's rt_sig* calls take it: one bit per signal.
using kernel_sigset = unsigned long;
constexpr long kernel_sigset_size = sizeof(kernel_sigset);

}  // namespace detail
}  // namespace posix
}  // namespace sysdep
}  // namespace ku

#endif

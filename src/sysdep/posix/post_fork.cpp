// The child's side of a launch, up to execve.
//
// Safety rules for everything in this file: it runs in a child that shares
// the parent's memory (start_child.cpp), or in a forked copy of a parent
// whose other threads may have been allocating, logging and holding locks.
// It must not allocate, must not take a lock, and writes no memory but its
// own stack and the error pipe: so only raw system calls (no errno, no C
// library wrapper, no interposed sanitizer interceptor), no stdio, no
// exceptions, and the file is built without sanitizer instrumentation,
// whose runtime state belongs to the parent's threads. Identity changes
// never went through glibc's set*id wrappers anyway: those broadcast to
// every thread under a lock. Every signal is blocked from before the child
// exists until it has reset the handlers, so no handler of the parent runs
// here. A failure writes the failure record and ends the child with
// exit_group(1).
#include "ku/sysdep/posix/process_impl.hpp"
#include "sysdep/posix/child_plan.hpp"
#include "sysdep/posix/raw_syscall.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>

#include <cerrno>

namespace ku {
namespace sysdep {
namespace posix {

using step = process_impl::post_fork_context;
using detail::raw_syscall;
using detail::stream_kind;

namespace {

long to_long(void const* p) noexcept { return reinterpret_cast<long>(p); }

// A system call that an interruption may end early, retried until it has
// an answer.
template <class... Args>
long restarted(long number, Args... args) noexcept {
  long r;
  do r = raw_syscall(number, args...);
  while (r == -EINTR);
  return r;
}

[[noreturn]] void exit_child() noexcept {
  for (;;) raw_syscall(SYS_exit_group, 1);
}

// Writes one piece of the failure record; a partial write goes on, an
// error or a zero count gives the piece up.
void write_piece(int fd, void const* data, std::size_t size) noexcept {
  char const* p = static_cast<char const*>(data);
  while (size > 0) {
    long const n = restarted(SYS_write, fd, to_long(p), static_cast<long>(size));
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::size_t length(char const* s) noexcept {
  std::size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

[[noreturn]] void fail(step const& failing, int error) noexcept {
  write_piece(failing.fd, &error, sizeof error);
  failing.dump_info();
  exit_child();
}

// Reports the failing call `call` as a step below `parent`; `result` is the
// call's -errno.
[[noreturn]] void fail_at(step const& parent, char const* call, long result) noexcept {
  step const failing(parent, call);
  fail(failing, static_cast<int>(-result));
}

long clear_close_on_exec(int fd) noexcept {
  long const flags = raw_syscall(SYS_fcntl, fd, F_GETFD);
  if (flags < 0) return flags;
  return raw_syscall(SYS_fcntl, fd, F_SETFD, flags & ~FD_CLOEXEC);
}

bool kept(detail::child_plan const& plan, int fd) noexcept {
  std::size_t lo = 0, hi = plan.keep_count;
  while (lo < hi) {
    std::size_t const mid = lo + (hi - lo) / 2;
    if (plan.keep[mid] == fd) return true;
    if (plan.keep[mid] < fd)
      lo = mid + 1;
    else
      hi = mid;
  }
  return false;
}

bool inherits(detail::child_plan const& plan, int fd) noexcept {
  for (std::size_t i = 0; i < plan.inheritable_count; ++i)
    if (plan.inheritable[i] == fd) return true;
  return false;
}

// Closes every descriptor above 2 that the plan does not keep: one
// close_range per gap between kept numbers, the last gap open-ended (which
// also reaches numbers above the soft limit); one close per number up to the
// table size where the kernel lacks close_range.
void close_open_fds(step const& root, detail::child_plan const& plan) noexcept {
  unsigned lo = 3;
  bool have_close_range = true;
  for (std::size_t i = 0; i <= plan.keep_count && have_close_range; ++i) {
    unsigned const hi = i < plan.keep_count ? static_cast<unsigned>(plan.keep[i]) - 1 : ~0U;
    if (lo <= hi) {
      long const r = raw_syscall(SYS_close_range, lo, hi, 0);
      if (r == -ENOSYS)
        have_close_range = false;
      else if (r < 0)
        fail_at(root, "close_open_fds", r);
    }
    if (i < plan.keep_count) lo = static_cast<unsigned>(plan.keep[i]) + 1;
  }
  if (have_close_range) return;
  for (int fd = 3; fd <= plan.table_size; ++fd) {
    if (kept(plan, fd)) continue;
    long const r = raw_syscall(SYS_close, fd);
    if (r < 0 && r != -EBADF && r != -EINTR) fail_at(root, "close_open_fds", r);
  }
}

// Puts `from` on `to`; `from` itself stays open when the child is to keep it.
void move_fd(step const& parent, int from, int to, bool keep_from) noexcept {
  step const node(parent, "move_fd_post_fork");
  if (from == to) {
    // Already in place; the parent's copy is close-on-exec.
    long const r = clear_close_on_exec(to);
    if (r < 0) fail_at(node, "fcntl", r);
    return;
  }
  long const r = restarted(SYS_dup2, from, to);
  if (r < 0) fail_at(node, "dup2_post_fork", r);
  // EINTR from close still releases the descriptor on Linux.
  if (!keep_from) {
    long const closed = raw_syscall(SYS_close, from);
    if (closed < 0 && closed != -EINTR) fail_at(node, "close_post_fork", closed);
  }
}

// A pipe end that sits on a standard number other than its own target
// would be overwritten by the set-up of that number: move it above 2 first.
void lift_off_standard_numbers(step const& root, char const* name, detail::stream_step& s,
                               int target) noexcept {
  if (s.kind != stream_kind::pipe || s.source < 0 || s.source > 2 || s.source == target) return;
  long const moved = raw_syscall(SYS_fcntl, s.source, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) {
    step const node(root, name);
    fail_at(node, "fcntl", moved);
  }
  s.source = static_cast<int>(moved);
}

void apply_stream(step const& root, detail::child_plan const& plan, char const* name,
                  detail::stream_step const& s, int target, int file_flags) noexcept {
  step node(root, name);
  switch (s.kind) {
    case stream_kind::pipe:
      // An end of a pipe the child also inherits stays under its own number.
      move_fd(node, s.source, target, inherits(plan, s.source));
      // The other end goes, unless it is a standard number (a stream set up
      // here) or an end of the same pipe that the child inherits. One the
      // sweep did not keep is closed already, and its number may since hold
      // an end lifted off a standard number.
      if (s.other_end > 2 && kept(plan, s.other_end) && !inherits(plan, s.other_end))
        raw_syscall(SYS_close, s.other_end);
      break;
    case stream_kind::read_or_overwrite:
    case stream_kind::append:
    case stream_kind::discard:
      process_impl::open_post_fork(node, target, s.path, file_flags);
      break;
    case stream_kind::merge_with_stdout: {
      long const r = restarted(SYS_dup2, 1, 2);
      if (r < 0) fail_at(node, "dup2_post_fork", r);
      break;
    }
    case stream_kind::inherit: break;
  }
}

int output_flags(stream_kind kind) noexcept {
  return kind == stream_kind::read_or_overwrite ? O_WRONLY | O_CREAT | O_TRUNC
                                                : O_WRONLY | O_CREAT | O_APPEND;
}

// The kernel's struct sigaction on x86-64.
struct kernel_sigaction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  detail::kernel_sigset mask;
};

constexpr int kernel_signal_count = 64;

// Signals have been blocked since before the child existed, so none of the
// parent's handlers ran here. The program gets default handling of every
// signal the parent caught (which execve would give it too, but a signal
// pending now must not reach a handler of the parent) and of SIGPIPE, and
// starts with nothing blocked, whatever the launching thread had. Other
// ignored signals stay ignored.
void reset_signals(step const& root) noexcept {
  kernel_sigaction const default_action{};  // SIG_DFL, no flags, empty mask
  for (int number = 1; number <= kernel_signal_count; ++number) {
    kernel_sigaction current{};
    if (raw_syscall(SYS_rt_sigaction, number, 0, to_long(&current), detail::kernel_sigset_size) < 0)
      continue;  // not a signal a program can handle
    bool const caught = current.handler != reinterpret_cast<unsigned long>(SIG_DFL) &&
                        current.handler != reinterpret_cast<unsigned long>(SIG_IGN);
    if (!caught && number != SIGPIPE) continue;
    long const r = raw_syscall(SYS_rt_sigaction, number, to_long(&default_action), 0,
                               detail::kernel_sigset_size);
    if (r < 0) fail_at(root, "sigaction", r);
  }
  detail::kernel_sigset const nothing = 0;
  long const r = raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, to_long(&nothing), 0,
                             detail::kernel_sigset_size);
  if (r < 0) fail_at(root, "sigprocmask", r);
}

void change_identity(step const& root, detail::child_plan const& plan) noexcept {
  // The user's own groups replace the parent's, before the group and user
  // change drops the right to set them.
  long r;
  if ((r = raw_syscall(SYS_setgroups, static_cast<long>(plan.group_count), to_long(plan.groups))) <
      0)
    fail_at(root, "setgroups", r);
  if ((r = raw_syscall(SYS_setgid, plan.gid)) < 0) fail_at(root, "setgid", r);
  if ((r = raw_syscall(SYS_setuid, plan.uid)) < 0) fail_at(root, "setuid", r);
  if ((r = raw_syscall(SYS_setresgid, -1, plan.gid, -1)) < 0) fail_at(root, "setegid", r);
  if ((r = raw_syscall(SYS_setresuid, -1, plan.uid, -1)) < 0) fail_at(root, "seteuid", r);
}

}  // namespace

void process_impl::post_fork_context::dump_info() const {
  for (step const* s = this; s != nullptr; s = s->parent) {
    write_piece(fd, s->name, length(s->name));
    write_piece(fd, "\n", 1);
  }
}

void process_impl::move_fd_post_fork(post_fork_context& parent, int from, int to) {
  move_fd(parent, from, to, false);
}

void process_impl::open_post_fork(post_fork_context& parent, int to, char const* path, int flags) {
  step node(parent, "open_post_fork");
  long const fd = restarted(SYS_openat, AT_FDCWD, to_long(path), flags, 0644);
  if (fd < 0) fail_at(node, "open", fd);
  move_fd(node, static_cast<int>(fd), to, false);
}

namespace detail {

void run_child(void* argument) noexcept {
  child_plan const& plan = *static_cast<child_plan const*>(argument);
  step root(plan.error_fd, "<fork>", nullptr);

  if (plan.change_identity) change_identity(root, plan);

  if (plan.directory != nullptr) {
    long const r = raw_syscall(SYS_chdir, to_long(plan.directory));
    if (r < 0) fail(root, static_cast<int>(-r));
  }

  // The sweep comes before any redirection file is opened: opening a FIFO
  // can block, and until the sweep this child holds whatever descriptors
  // other threads' launches had open when it was made, their error pipes
  // among them.
  close_open_fds(root, plan);

  // Copies on this stack: the plan is the parent's memory.
  stream_step in = plan.in, out = plan.out, err = plan.err;
  lift_off_standard_numbers(root, "stdin_child_apply", in, 0);
  lift_off_standard_numbers(root, "stdout_child_apply", out, 1);
  lift_off_standard_numbers(root, "stderr_child_apply", err, 2);
  apply_stream(root, plan, "stdin_child_apply", in, 0, O_RDONLY);
  apply_stream(root, plan, "stdout_child_apply", out, 1, output_flags(out.kind));
  apply_stream(root, plan, "stderr_child_apply", err, 2, output_flags(err.kind));

  if (plan.inheritable_count > 0) {
    step const node(root, "inherit_post_fork");
    for (std::size_t i = 0; i < plan.inheritable_count; ++i) {
      long const r = clear_close_on_exec(plan.inheritable[i]);
      if (r < 0) fail_at(node, "fcntl", r);
    }
  }

  reset_signals(root);

  long const r =
      raw_syscall(SYS_execve, to_long(plan.argv[0]), to_long(plan.argv), to_long(plan.envp));
  fail_at(root, "execve", r);
}

}  // namespace detail
}  // namespace posix
}  // namespace sysdep
}  // namespace ku

// The child's side of a launch, from fork to execve.
//
// Safety rules for everything in this file: it runs in the child of a
// process that may have had other threads allocating, logging and holding
// locks at the moment of fork. It must not allocate, must not take a lock
// (so no stdio, no iostreams, no exceptions, no glibc wrappers that
// coordinate threads) and reads only memory the parent prepared. Identity
// changes therefore go through raw system calls: glibc's set*id wrappers
// broadcast to every thread under a lock, which a forked child has no use
// for. Every signal is blocked from the fork until the child has reset the
// handlers, so no handler of the parent runs here. A failure writes the
// failure record and ends the child with _exit(1).
#include "ku/sysdep/posix/process_impl.hpp"
#include "sysdep/posix/child_plan.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ku {
namespace sysdep {
namespace posix {

using step = process_impl::post_fork_context;

namespace {

// Writes one piece of the failure record; a partial write goes on, an
// error or a zero count gives the piece up.
void write_piece(int fd, void const* data, std::size_t size) noexcept {
  char const* p = static_cast<char const*>(data);
  while (size > 0) {
    ssize_t const n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] void fail(step const& failing, int error) noexcept {
  write_piece(failing.fd, &error, sizeof error);
  failing.dump_info();
  ::_exit(1);
}

// Reports the failing call `call` as a step below `parent`.
[[noreturn]] void fail_at(step const& parent, char const* call, int error) noexcept {
  step const failing(parent, call);
  fail(failing, error);
}

int clear_close_on_exec(int fd) noexcept {
  int const flags = ::fcntl(fd, F_GETFD);
  if (flags == -1) return -1;
  return ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
}

bool kept(detail::child_plan const& plan, int fd) noexcept {
  std::size_t lo = 0, hi = plan.keep_count;
  while (lo < hi) {
    std::size_t const mid = lo + (hi - lo) / 2;
    if (plan.keep[mid] == fd) return true;
    if (plan.keep[mid] < fd) lo = mid + 1; else hi = mid;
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
    if (lo <= hi && ::close_range(lo, hi, 0) == -1) {
      if (errno != ENOSYS) fail_at(root, "close_open_fds", errno);
      have_close_range = false;
    }
    if (i < plan.keep_count) lo = static_cast<unsigned>(plan.keep[i]) + 1;
  }
  if (have_close_range) return;
  for (int fd = 3; fd <= plan.table_size; ++fd) {
    if (kept(plan, fd)) continue;
    if (::close(fd) == -1 && errno != EBADF && errno != EINTR) fail_at(root, "close_open_fds", errno);
  }
}

// Puts `from` on `to`; `from` itself stays open when the child is to keep it.
void move_fd(step const& parent, int from, int to, bool keep_from) noexcept {
  step const node(parent, "move_fd_post_fork");
  if (from == to) {
    // Already in place; the parent's copy is close-on-exec.
    if (clear_close_on_exec(to) == -1) fail_at(node, "fcntl", errno);
    return;
  }
  int r;
  do r = ::dup2(from, to); while (r == -1 && errno == EINTR);
  if (r == -1) fail_at(node, "dup2_post_fork", errno);
  // EINTR from close still releases the descriptor on Linux.
  if (!keep_from && ::close(from) == -1 && errno != EINTR) fail_at(node, "close_post_fork", errno);
}

// A pipe end that sits on a standard number other than its own target
// would be overwritten by the set-up of that number: move it above 2 first.
void lift_off_standard_numbers(step const& root, char const* name, detail::stream_step& s,
                               int target) noexcept {
  if (s.kind != 1 || s.source < 0 || s.source > 2 || s.source == target) return;
  int const moved = ::fcntl(s.source, F_DUPFD_CLOEXEC, 3);
  if (moved == -1) {
    step const node(root, name);
    fail_at(node, "fcntl", errno);
  }
  s.source = moved;
}

void apply_stream(step const& root, detail::child_plan const& plan, char const* name,
                  detail::stream_step const& s, int target, int file_flags) noexcept {
  step node(root, name);
  switch (s.kind) {
    case 1:
      // An end of a pipe the child also inherits stays under its own number.
      move_fd(node, s.source, target, inherits(plan, s.source));
      // The other end goes, unless it is a standard number (a stream set up
      // here) or an end of the same pipe that the child inherits. One the
      // sweep did not keep is closed already, and its number may since hold
      // an end lifted off a standard number.
      if (s.other_end > 2 && kept(plan, s.other_end) && !inherits(plan, s.other_end))
        ::close(s.other_end);
      break;
    case 2:
    case 3:
    case 4:
      process_impl::open_post_fork(node, target, s.path, file_flags);
      break;
    case 5:
      if (::dup2(1, 2) == -1) fail_at(node, "dup2_post_fork", errno);
      break;
    default:
      break;
  }
}

int output_flags(int kind) noexcept {
  return kind == 2 ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY | O_CREAT | O_APPEND;
}

}  // namespace

void process_impl::post_fork_context::dump_info() const {
  for (step const* s = this; s != nullptr; s = s->parent) {
    write_piece(fd, s->name, std::strlen(s->name));
    write_piece(fd, "\n", 1);
  }
}

void process_impl::move_fd_post_fork(post_fork_context& parent, int from, int to) {
  move_fd(parent, from, to, false);
}

void process_impl::open_post_fork(post_fork_context& parent, int to, char const* path, int flags) {
  step node(parent, "open_post_fork");
  int fd;
  do fd = ::open(path, flags, 0644); while (fd == -1 && errno == EINTR);
  if (fd == -1) fail_at(node, "open", errno);
  move_fd(node, fd, to, false);
}

namespace detail {

void run_child(child_plan const& plan) noexcept {
  step root(plan.error_fd, "<fork>", nullptr);

  if (plan.change_identity) {
    // The user's own groups replace the parent's, before the group and user
    // change drops the right to set them.
    if (::syscall(SYS_setgroups, plan.group_count, plan.groups) == -1)
      fail_at(root, "setgroups", errno);
    if (::syscall(SYS_setgid, plan.gid) == -1) fail_at(root, "setgid", errno);
    if (::syscall(SYS_setuid, plan.uid) == -1) fail_at(root, "setuid", errno);
    if (::syscall(SYS_setresgid, -1, plan.gid, -1) == -1) fail_at(root, "setegid", errno);
    if (::syscall(SYS_setresuid, -1, plan.uid, -1) == -1) fail_at(root, "seteuid", errno);
  }

  if (plan.directory != nullptr && ::chdir(plan.directory) == -1) fail(root, errno);

  // The sweep comes before any redirection file is opened: opening a FIFO
  // can block, and until the sweep this child holds whatever descriptors
  // other threads' launches had open at the fork, their error pipes among
  // them.
  close_open_fds(root, plan);

  stream_step in = plan.in, out = plan.out, err = plan.err;
  lift_off_standard_numbers(root, "stdin_child_apply", in, 0);
  lift_off_standard_numbers(root, "stdout_child_apply", out, 1);
  lift_off_standard_numbers(root, "stderr_child_apply", err, 2);
  apply_stream(root, plan, "stdin_child_apply", in, 0, O_RDONLY);
  apply_stream(root, plan, "stdout_child_apply", out, 1, output_flags(out.kind));
  apply_stream(root, plan, "stderr_child_apply", err, 2, output_flags(err.kind));

  if (plan.inheritable_count > 0) {
    step const node(root, "inherit_post_fork");
    for (std::size_t i = 0; i < plan.inheritable_count; ++i)
      if (clear_close_on_exec(plan.inheritable[i]) == -1) fail_at(node, "fcntl", errno);
  }

  // Signals have been blocked since the fork, so none of the parent's
  // handlers ran here. The program gets default handling of every signal
  // the parent caught (which execve would give it too, but a signal pending
  // now must not reach a handler of the parent) and of SIGPIPE, and starts
  // with nothing blocked, whatever the launching thread had. Other ignored
  // signals stay ignored.
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction current;
    if (::sigaction(number, nullptr, &current) == -1) continue;  // not a signal a program can handle
    bool const caught = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if ((caught || number == SIGPIPE) && ::sigaction(number, &default_action, nullptr) == -1)
      fail_at(root, "sigaction", errno);
  }
  sigset_t nothing;
  ::sigemptyset(&nothing);
  if (::sigprocmask(SIG_SETMASK, &nothing, nullptr) == -1) fail_at(root, "sigprocmask", errno);

  ::execve(plan.argv[0], plan.argv, plan.envp);
  fail_at(root, "execve", errno);
}

}  // namespace detail
}  // namespace posix
}  // namespace sysdep
}  // namespace ku

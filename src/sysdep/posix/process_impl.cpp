// The parent's side of a launch: preparation before fork, then the error
// pipe's report; and the waits. The child's side is in post_fork.cpp.
#include "ku/sysdep/posix/process_impl.hpp"

#include "ku/process/process_error.hpp"
#include "ku/sysdep/posix/standard_password_info.hpp"
#include "ku/sysdep/posix/system_error.hpp"
#include "ku/util/scope_guard.hpp"
#include "sysdep/posix/child_plan.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <boost/variant/apply_visitor.hpp>
#include <boost/variant/get.hpp>
#include <boost/variant/static_visitor.hpp>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <sstream>

namespace ku {
namespace sysdep {
namespace posix {

namespace kp = ku::process;

namespace {

// The number of a pipe end that is to be handed over. An end that was
// closed or released is refused: its number may by now belong to another
// file, which the child must not get in its place.
int open_end(int fd, bool open) {
  if (!open) throw_system_error(EBADF, "fcntl(fd, F_GETFD)");
  if (::fcntl(fd, F_GETFD) == -1) throw_system_error(errno, "fcntl(fd, F_GETFD)");
  return fd;
}

// A standard stream as the child will set it up, with the storage that its
// step points into.
struct prepared_stream {
  detail::stream_step step;
  std::string path;
};

detail::stream_step pipe_step(kp::const_iopipe_device const& device, bool child_reads) {
  detail::stream_step s;
  s.kind = 1;
  kp::iopipe_handles const h = device.handles();
  if (child_reads) {
    s.source = open_end(h.read_handle(), device.is_open_for_read());
    s.other_end = device.is_open_for_write() ? h.write_handle() : -1;
  } else {
    s.source = open_end(h.write_handle(), device.is_open_for_write());
    s.other_end = device.is_open_for_read() ? h.read_handle() : -1;
  }
  return s;
}

prepared_stream file_stream(int kind, std::string const& path) {
  prepared_stream p;
  p.step.kind = kind;
  p.path = path;
  return p;
}

struct stdin_prefork : boost::static_visitor<prepared_stream> {
  prepared_stream operator()(kp::inherit_from_parent const&) const { return {}; }
  prepared_stream operator()(kp::pipe_from const& r) const { return {pipe_step(r.device(), true), {}}; }
  prepared_stream operator()(kp::read_from_file const& r) const { return file_stream(2, r.file_string()); }
};

struct stdout_prefork : boost::static_visitor<prepared_stream> {
  prepared_stream operator()(kp::inherit_from_parent const&) const { return {}; }
  prepared_stream operator()(kp::pipe_to const& r) const { return {pipe_step(r.device(), false), {}}; }
  prepared_stream operator()(kp::overwrite_file const& r) const { return file_stream(2, r.file_string()); }
  prepared_stream operator()(kp::append_to_file const& r) const { return file_stream(3, r.file_string()); }
  prepared_stream operator()(kp::discard const&) const { return file_stream(4, "/dev/null"); }
};

struct stderr_prefork : stdout_prefork {
  using stdout_prefork::operator();
  prepared_stream operator()(kp::merge_with_stdout const&) const {
    prepared_stream p;
    p.step.kind = 5;
    return p;
  }
};

// The user's groups, which replace the parent's supplementary groups.
std::vector<gid_t> user_groups(char const* name, gid_t gid) {
  std::vector<gid_t> groups(32);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(name, gid, groups.data(), &count) != -1) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    groups.resize(std::max(static_cast<std::size_t>(count), groups.size() * 2));
  }
}

// read(2) until `size` bytes have come, end of file or an error other than
// an interruption; returns the count read.
std::size_t read_fully(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    ssize_t const n = ::read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Reaps a child whose launch failed; an interruption does not replace the
// failure the caller is about to report.
void reap(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) throw_system_error(errno, "waitpid");
  }
}

// Closes the parent's copies of the pipe ends a child was given. A failure
// must not leave the child without an owner, so the first one is returned
// for the caller to raise once the child's fate is known.
std::exception_ptr close_parents_copies(kp::context const& ctx) {
  std::exception_ptr failure;
  auto attempt = [&failure](auto&& close) {
    try {
      close();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };
  if (auto const* r = boost::get<kp::pipe_from>(&ctx.std_in())) attempt([r] { r->device().close_for_read(); });
  if (auto const* r = boost::get<kp::pipe_to>(&ctx.std_out())) attempt([r] { r->device().close_for_write(); });
  if (auto const* r = boost::get<kp::pipe_to>(&ctx.std_err())) attempt([r] { r->device().close_for_write(); });
  for (auto const& entry : ctx.inherited_pipes())
    attempt([&entry] { process_impl::close_inherited_pipe_ends(entry); });
  return failure;
}

}  // namespace

process_impl::c_str_array::c_str_array(std::size_t count)
    : array_(new char*[count]()), count_(count) {}

process_impl::c_str_array::~c_str_array() {
  for (std::size_t i = 0; i < count_; ++i) std::free(array_[i]);
  delete[] array_;
}

char* process_impl::c_str_array::clone_string(std::string const& s) {
  char* copy = ::strdup(s.c_str());
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}

char* process_impl::c_str_array::clone_nvp(std::pair<std::string const, std::string> const& entry) {
  return clone_string(entry.first + "=" + entry.second);
}

void set_file_handle_inheritable(int fd, bool inheritable) {
  int const flags = ::fcntl(fd, F_GETFD);
  if (flags == -1) throw_system_error(errno, "fcntl(fd, F_GETFD)");
  int const new_flags = inheritable ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC;
  if (::fcntl(fd, F_SETFD, new_flags) == -1) throw_system_error(errno, "fcntl(fd, F_SETFD, new_flags)");
}

void process_impl::allow_pipe_to_be_inherited(
    std::pair<kp::iopipe_device const, std::ios_base::openmode> const& entry,
    kp::inherited_handles_type& kept, std::vector<int>& inheritable) {
  kp::iopipe_device const& device = entry.first;
  kp::iopipe_handles const h = device.handles();
  if (entry.second & std::ios_base::in) {
    inheritable.push_back(open_end(h.read_handle(), device.is_open_for_read()));
    kept.insert(h.read_handle());
  }
  if (entry.second & std::ios_base::out) {
    inheritable.push_back(open_end(h.write_handle(), device.is_open_for_write()));
    kept.insert(h.write_handle());
  }
}

void process_impl::close_inherited_pipe_ends(
    std::pair<kp::iopipe_device const, std::ios_base::openmode> const& entry) {
  if (entry.second & std::ios_base::in) entry.first.close_for_read();
  if (entry.second & std::ios_base::out) entry.first.close_for_write();
}

boost::shared_ptr<process_impl> process_impl::launch(kp::command const& cmd, kp::context const& ctx) {
  detail::child_plan plan;

  // User: checked in full before anything is created.
  std::unique_ptr<standard_password_info> user;
  std::vector<gid_t> groups;
  if (ctx.user()) {
    if (::getuid() != 0)
      throw kp::process_init_error("To create a process as a user, the calling user has to be root.");
    user = authenticate_user(ctx.user()->get<0>(), ctx.user()->get<1>());
    groups = user_groups(user->entry.pw_name, user->entry.pw_gid);
    plan.change_identity = true;
    plan.uid = user->entry.pw_uid;
    plan.gid = user->entry.pw_gid;
    plan.groups = groups.data();
    plan.group_count = groups.size();
  }

  // Error pipe, close-on-exec from the start.
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) == -1) throw_system_error(errno, "pipe");
  int const error_read = error_pipe[0];
  int const error_write = error_pipe[1];
  util::scope_guard close_error_read([error_read] { ::close(error_read); });
  util::scope_guard close_error_write([error_write] { ::close(error_write); });
  plan.error_fd = error_write;

  // Streams.
  prepared_stream in = boost::apply_visitor(stdin_prefork(), ctx.std_in());
  prepared_stream out = boost::apply_visitor(stdout_prefork(), ctx.std_out());
  prepared_stream err = boost::apply_visitor(stderr_prefork(), ctx.std_err());
  for (prepared_stream* s : {&in, &out, &err})
    if (s->step.kind >= 2 && s->step.kind <= 4) s->step.path = s->path.c_str();
  plan.in = in.step;
  plan.out = out.step;
  plan.err = err.step;

  // Descriptors the child keeps.
  kp::inherited_handles_type kept(ctx.inherited_handles());
  std::vector<int> inheritable;
  for (auto const& entry : ctx.inherited_pipes()) allow_pipe_to_be_inherited(entry, kept, inheritable);
  plan.inheritable = inheritable.data();
  plan.inheritable_count = inheritable.size();

  // Argument and environment arrays.
  c_str_array argv(cmd.args().size() + 2);
  argv.get()[0] = c_str_array::clone_string(cmd.name());
  for (std::size_t i = 0; i < cmd.args().size(); ++i)
    argv.get()[i + 1] = c_str_array::clone_string(cmd.args()[i]);
  c_str_array envp(ctx.environment().size() + 1);
  std::size_t next = 0;
  for (auto const& entry : ctx.environment()) envp.get()[next++] = c_str_array::clone_nvp(entry);
  plan.argv = argv.get();
  plan.envp = envp.get();

  kept.insert(error_write);
  // The sweep also spares the pipe ends that become standard streams.
  std::vector<int> keep;
  for (int fd : kept)
    if (fd > 2) keep.push_back(fd);
  for (prepared_stream const* s : {&in, &out, &err})
    if (s->step.kind == 1 && s->step.source > 2) keep.push_back(s->step.source);
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  plan.keep = keep.data();
  plan.keep_count = keep.size();

  std::string directory;
  if (ctx.directory()) {
    directory = *ctx.directory();
    plan.directory = directory.c_str();
  }
  plan.table_size = ::getdtablesize();
  // Made now: an allocation failure after fork would leave a running child
  // that nobody owns.
  boost::shared_ptr<process_impl> impl(new process_impl(-1));

  // Every signal stays blocked in the child until it has given the program
  // default handling: a handler of this process must not run there between
  // fork and execve (it may allocate, lock, or act on descriptors shared
  // with this process).
  sigset_t all, saved;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t const pid = ::fork();
  if (pid == 0) detail::run_child(plan);
  int const fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid == -1) throw_system_error(fork_error, "fork");
  impl->pid_ = pid;

  // Parent. The child has its own copies of the ends it was given.
  std::exception_ptr const close_failure = close_parents_copies(ctx);
  close_error_write.invoke();

  int error = 0;
  bool const failed = read_fully(error_read, &error, sizeof error) == sizeof error && error != 0;
  if (!failed) {
    if (close_failure) {
      // The caller gets no handle, so the child must not outlive the launch.
      ::kill(pid, SIGKILL);
      reap(pid);
      std::rethrow_exception(close_failure);
    }
    return impl;
  }

  char trace[4096] = {};
  read_fully(error_read, trace, sizeof trace - 1);
  reap(pid);
  std::ostringstream text;
  text << "While attempting to execute \"" << cmd << "\" in " << ctx << ": "
       << boost::system::generic_category().message(error) << " (trace: " << trace << ")"
       << std::endl;
  throw kp::process_init_error(text.str());
}

kp::detail::status process_impl::wait(boost::shared_ptr<process_impl> const& impl, bool blocking) {
  int options = blocking ? 0 : WNOHANG;
  for (;;) {
    int status = 0;
    pid_t const r = ::waitpid(impl->pid_, &status, options);
    if (r == -1) throw_system_error(errno, "waitpid");
    if (r == impl->pid_ && WIFEXITED(status)) return kp::detail::exited(WEXITSTATUS(status));
    if (r == impl->pid_ && WIFSIGNALED(status)) return kp::detail::signaled(WTERMSIG(status));
    if (!blocking) return kp::detail::unknown();
    options = 0;
  }
}

void process_impl::wait_for_end(boost::shared_ptr<process_impl> const& impl) {
  siginfo_t info;
  if (::waitid(P_PID, static_cast<id_t>(impl->pid_), &info, WEXITED | WNOWAIT) == -1)
    throw_system_error(errno, "waitpid");
}

}  // namespace posix
}  // namespace sysdep
}  // namespace ku

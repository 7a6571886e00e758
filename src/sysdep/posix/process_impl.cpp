// The parent's side of a launch: preparation before the child exists, then
// the error pipe's report; and the waits. The child is started in
// start_child.cpp and runs the steps of post_fork.cpp.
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
#include <sys/syscall.h>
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
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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
  s.kind = detail::stream_kind::pipe;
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

prepared_stream file_stream(detail::stream_kind kind, std::string const& path) {
  prepared_stream p;
  p.step.kind = kind;
  p.path = path;
  return p;
}

using detail::stream_kind;

struct stdin_prefork : boost::static_visitor<prepared_stream> {
  prepared_stream operator()(kp::inherit_from_parent const&) const { return {}; }
  prepared_stream operator()(kp::pipe_from const& r) const {
    return {pipe_step(r.device(), true), {}};
  }
  prepared_stream operator()(kp::read_from_file const& r) const {
    return file_stream(stream_kind::read_or_overwrite, r.file_string());
  }
};

struct stdout_prefork : boost::static_visitor<prepared_stream> {
  prepared_stream operator()(kp::inherit_from_parent const&) const { return {}; }
  prepared_stream operator()(kp::pipe_to const& r) const {
    return {pipe_step(r.device(), false), {}};
  }
  prepared_stream operator()(kp::overwrite_file const& r) const {
    return file_stream(stream_kind::read_or_overwrite, r.file_string());
  }
  prepared_stream operator()(kp::append_to_file const& r) const {
    return file_stream(stream_kind::append, r.file_string());
  }
  prepared_stream operator()(kp::discard const&) const {
    return file_stream(stream_kind::discard, "/dev/null");
  }
};

struct stderr_prefork : stdout_prefork {
  using stdout_prefork::operator();
  prepared_stream operator()(kp::merge_with_stdout const&) const {
    prepared_stream p;
    p.step.kind = stream_kind::merge_with_stdout;
    return p;
  }
};

bool opens_a_file(stream_kind kind) {
  return kind == stream_kind::read_or_overwrite || kind == stream_kind::append ||
         kind == stream_kind::discard;
}

// The path of a file redirection; null for the others.
struct file_path_of : boost::static_visitor<std::string const*> {
  std::string const* operator()(kp::detail::file_redirection const& r) const {
    return &r.file_string();
  }
  template <class Other,
            class = std::enable_if_t<!std::is_base_of<kp::detail::file_redirection, Other>::value>>
  std::string const* operator()(Other const&) const {
    return nullptr;
  }
};

bool holds_nul(std::string const& s) { return s.find('\0') != std::string::npos; }

void refuse_nul(std::string const& s, std::string const& what) {
  if (holds_nul(s)) throw kp::process_init_error("The " + what + " contains a NUL character.");
}

// A NUL inside a string handed to the child as a C string would cut it
// short there, silently: another file, program or argument than the one
// given (a path that passed a caller's check of its end, say). Refused
// before anything is made.
void refuse_cut_short_strings(kp::command const& cmd, kp::context const& ctx) {
  refuse_nul(cmd.name(), "program name");
  for (std::size_t i = 0; i < cmd.args().size(); ++i)
    refuse_nul(cmd.args()[i], "argument " + std::to_string(i + 1));
  if (ctx.directory()) refuse_nul(*ctx.directory(), "directory");
  std::pair<char const*, std::string const*> const paths[] = {
      {"std_in", boost::apply_visitor(file_path_of(), ctx.std_in())},
      {"std_out", boost::apply_visitor(file_path_of(), ctx.std_out())},
      {"std_err", boost::apply_visitor(file_path_of(), ctx.std_err())}};
  for (auto const& p : paths)
    if (p.second != nullptr) refuse_nul(*p.second, std::string(p.first) + " file path");
  // The values are not named: they may be secrets.
  for (auto const& entry : ctx.environment()) {
    refuse_nul(entry.first, "name of an environment variable");
    refuse_nul(entry.second, "value of the environment variable " + entry.first);
  }
}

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
  if (auto const* r = boost::get<kp::pipe_from>(&ctx.std_in()))
    attempt([r] { r->device().close_for_read(); });
  if (auto const* r = boost::get<kp::pipe_to>(&ctx.std_out()))
    attempt([r] { r->device().close_for_write(); });
  if (auto const* r = boost::get<kp::pipe_to>(&ctx.std_err()))
    attempt([r] { r->device().close_for_write(); });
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
  if (::fcntl(fd, F_SETFD, new_flags) == -1)
    throw_system_error(errno, "fcntl(fd, F_SETFD, new_flags)");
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

namespace {

// What the child reads, owned here until it has called execve: the plan
// points into it, so it stays in place once filled.
struct launch_storage {
  std::unique_ptr<standard_password_info> user;
  std::vector<gid_t> groups;
  prepared_stream in, out, err;
  std::vector<int> inheritable;
  std::vector<int> keep;
  std::unique_ptr<process_impl::c_str_array> argv, envp;
  std::string directory;
};

// User: checked in full before anything is created.
void prepare_user(kp::context const& ctx, launch_storage& storage, detail::child_plan& plan) {
  if (!ctx.user()) return;
  if (::getuid() != 0)
    throw kp::process_init_error("To create a process as a user, the calling user has to be root.");
  storage.user = authenticate_user(ctx.user()->get<0>(), ctx.user()->get<1>());
  passwd const& entry = storage.user->entry;
  storage.groups = user_groups(entry.pw_name, entry.pw_gid);
  plan.change_identity = true;
  plan.uid = entry.pw_uid;
  plan.gid = entry.pw_gid;
  plan.groups = storage.groups.data();
  plan.group_count = storage.groups.size();
}

void prepare_streams(kp::context const& ctx, launch_storage& storage, detail::child_plan& plan) {
  storage.in = boost::apply_visitor(stdin_prefork(), ctx.std_in());
  storage.out = boost::apply_visitor(stdout_prefork(), ctx.std_out());
  storage.err = boost::apply_visitor(stderr_prefork(), ctx.std_err());
  for (prepared_stream* s : {&storage.in, &storage.out, &storage.err})
    if (opens_a_file(s->step.kind)) s->step.path = s->path.c_str();
  plan.in = storage.in.step;
  plan.out = storage.out.step;
  plan.err = storage.err.step;
}

// Descriptors the child keeps: the inherited handles and pipe ends, the
// error pipe's write end, and the pipe ends that become standard streams.
void prepare_kept_descriptors(kp::context const& ctx, int error_write, launch_storage& storage,
                              detail::child_plan& plan) {
  kp::inherited_handles_type kept(ctx.inherited_handles());
  for (auto const& entry : ctx.inherited_pipes())
    process_impl::allow_pipe_to_be_inherited(entry, kept, storage.inheritable);
  plan.inheritable = storage.inheritable.data();
  plan.inheritable_count = storage.inheritable.size();

  kept.insert(error_write);
  for (int fd : kept)
    if (fd > 2) storage.keep.push_back(fd);
  for (prepared_stream const* s : {&storage.in, &storage.out, &storage.err})
    if (s->step.kind == stream_kind::pipe && s->step.source > 2)
      storage.keep.push_back(s->step.source);
  std::sort(storage.keep.begin(), storage.keep.end());
  storage.keep.erase(std::unique(storage.keep.begin(), storage.keep.end()), storage.keep.end());
  plan.keep = storage.keep.data();
  plan.keep_count = storage.keep.size();
  plan.table_size = ::getdtablesize();
}

void prepare_arrays(kp::command const& cmd, kp::context const& ctx, launch_storage& storage,
                    detail::child_plan& plan) {
  using c_str_array = process_impl::c_str_array;
  storage.argv.reset(new c_str_array(cmd.args().size() + 2));
  char** const argv = storage.argv->get();
  argv[0] = c_str_array::clone_string(cmd.name());
  for (std::size_t i = 0; i < cmd.args().size(); ++i)
    argv[i + 1] = c_str_array::clone_string(cmd.args()[i]);
  storage.envp.reset(new c_str_array(ctx.environment().size() + 1));
  std::size_t next = 0;
  for (auto const& entry : ctx.environment())
    storage.envp->get()[next++] = c_str_array::clone_nvp(entry);
  plan.argv = storage.argv->get();
  plan.envp = storage.envp->get();
}

void prepare_directory(kp::context const& ctx, launch_storage& storage, detail::child_plan& plan) {
  if (!ctx.directory()) return;
  storage.directory = *ctx.directory();
  plan.directory = storage.directory.c_str();
}

// The child's report: success when the error pipe ends without a record;
// otherwise the child is reaped and its failure thrown.
void read_report(kp::command const& cmd, kp::context const& ctx, pid_t pid, int error_read) {
  int error = 0;
  bool const failed = read_fully(error_read, &error, sizeof error) == sizeof error && error != 0;
  if (!failed) return;
  char trace[4096] = {};
  read_fully(error_read, trace, sizeof trace - 1);
  reap(pid);
  std::ostringstream text;
  text << "While attempting to execute \"" << cmd << "\" in " << ctx << ": "
       << boost::system::generic_category().message(error) << " (trace: " << trace << ")"
       << std::endl;
  throw kp::process_init_error(text.str());
}

}  // namespace

boost::shared_ptr<process_impl> process_impl::launch(kp::command const& cmd,
                                                     kp::context const& ctx) {
  refuse_cut_short_strings(cmd, ctx);
  launch_storage storage;
  detail::child_plan plan;
  prepare_user(ctx, storage, plan);

  // Error pipe, close-on-exec from the start.
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) == -1) throw_system_error(errno, "pipe");
  int const error_read = error_pipe[0];
  int const error_write = error_pipe[1];
  util::scope_guard close_error_read([error_read] { ::close(error_read); });
  util::scope_guard close_error_write([error_write] { ::close(error_write); });
  plan.error_fd = error_write;

  prepare_streams(ctx, storage, plan);
  prepare_kept_descriptors(ctx, error_write, storage, plan);
  prepare_arrays(cmd, ctx, storage, plan);
  prepare_directory(ctx, storage, plan);
  // Made now: an allocation failure once the child exists would leave a
  // running child that nobody owns.
  boost::shared_ptr<process_impl> impl(new process_impl(-1));

  long const started = detail::start_child(plan);
  if (started < 0) throw_system_error(static_cast<int>(-started), "fork");
  pid_t const pid = static_cast<pid_t>(started);
  impl->pid_ = pid;

  // The child has its own copies of the ends it was given.
  std::exception_ptr const close_failure = close_parents_copies(ctx);
  close_error_write.invoke();
  read_report(cmd, ctx, pid, error_read);
  if (close_failure) {
    // The caller gets no handle, so the child must not outlive the launch.
    ::kill(pid, SIGKILL);
    reap(pid);
    std::rethrow_exception(close_failure);
  }
  return impl;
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

process_impl::end_watch::end_watch(process_impl const& child)
    : pid_(child.pid_), fd_(static_cast<int>(::syscall(SYS_pidfd_open, child.pid_, 0))) {}

process_impl::end_watch::~end_watch() {
  if (fd_ >= 0) ::close(fd_);
}

process_impl::end_watch::end_watch(end_watch&& other) noexcept : pid_(other.pid_), fd_(other.fd_) {
  other.fd_ = -1;
}

process_impl::end_watch& process_impl::end_watch::operator=(end_watch&& other) noexcept {
  std::swap(pid_, other.pid_);
  std::swap(fd_, other.fd_);
  return *this;
}

// waitid rather than poll on the pidfd: like any wait it is restarted after
// a handler installed with SA_RESTART, where poll would fail with EINTR.
// ECHILD: another thread has reaped the child (through the pidfd, surely
// this child), and holds its status.
void process_impl::end_watch::wait() const {
  siginfo_t info;
  int const r = fd_ >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(fd_), &info, WEXITED | WNOWAIT)
                         : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  if (r == -1 && errno != ECHILD) throw_system_error(errno, "waitpid");
}

}  // namespace posix
}  // namespace sysdep
}  // namespace ku

// The POSIX launcher: starts a child process for a command and a launch
// context, and waits for its end.
//
// Everything the child needs (argument and environment arrays, file paths,
// descriptor numbers, the user's ids and groups, the descriptors it keeps)
// is prepared before the child exists. Until `execve` the child allocates
// nothing, takes no lock and writes no memory of the parent: it runs system
// calls and reads prepared memory, so a launch is safe in a process whose
// other threads allocate and log meanwhile. The child is made with
// clone(CLONE_VM | CLONE_VFORK), as posix_spawn makes its child, so a launch
// costs the same however much memory the parent holds; the launching thread
// waits, with its signals blocked, until the child has called `execve` or
// ended. A real `fork` takes its place for a child that changes its user
// (the kernel would mark the shared memory, so the parent's, not dumpable)
// and where the kernel refuses such a child (ENOSYS, EINVAL or EPERM from
// clone, as under some sandboxes). Either way
// the handlers registered with pthread_atfork do not matter to the child:
// it runs none of this program's code before `execve` (in the fork case
// they run as fork runs them).
//
// A child that fails before `execve` cannot throw; it writes a failure
// record on a close-on-exec error pipe and ends with status 1:
//
//   4 bytes   errno of the failing call, native byte order
//   then      the names of the steps under way, innermost first, up to and
//             including "<fork>", each followed by "\n"
//
// The parent turns a record into process_init_error and end of file into
// success. The steps, in the order the child takes them:
//
//   "<fork>"              the root; a failed chdir is reported on it alone
//   "setgroups", "setgid", "setuid", "setegid", "seteuid"
//                         the identity change, when a user is set
//   "close_open_fds"      closing every descriptor the child does not keep
//   "stdin_child_apply", "stdout_child_apply", "stderr_child_apply"
//                         one standard stream each, with below them
//                         "open_post_fork" > "open", "move_fd_post_fork" >
//                         "dup2_post_fork" / "close_post_fork" / "fcntl"
//   "inherit_post_fork" > "fcntl"
//                         inherited pipe ends losing close-on-exec
//   "sigaction", "sigprocmask", "execve"
//
// Descriptors: the child keeps 0, 1, 2, the context's inherited handles and
// the ends of its inherited pipes, and nothing else, whatever the open-file
// limit. Handed-over pipe ends lose close-on-exec in the child only, so a
// launch running at the same time on another thread never inherits them.
// No signal handler of the parent runs in the child: signals stay blocked
// from before the child exists until it has reset every caught signal (and
// SIGPIPE) to default handling; the program then starts with an empty signal mask,
// whatever the launching thread had.
#ifndef KU_SYSDEP_POSIX_PROCESS_IMPL_HPP
#define KU_SYSDEP_POSIX_PROCESS_IMPL_HPP

#include "ku/config.hpp"
#include "ku/process/command.hpp"
#include "ku/process/context.hpp"
#include "ku/process/status.hpp"

#include <boost/shared_ptr.hpp>

#include <sys/types.h>

#include <cstddef>
#include <ios>
#include <string>
#include <utility>
#include <vector>

namespace ku {
namespace sysdep {
namespace posix {

class KU_API process_impl {
 public:
  explicit process_impl(pid_t pid) : pid_(pid) {}
  process_impl(process_impl const&) = delete;
  process_impl& operator=(process_impl const&) = delete;

  pid_t id() const { return pid_; }

  // Starts the child. Throws process_init_error (a program name, argument,
  // directory, redirection path or environment entry holding a NUL, checked
  // before anything else; a user given without root rights; a failure
  // reported by the child, which is then reaped),
  // process_bad_user, iopipe_close_error and boost::system::system_error
  // ("pipe", "fcntl(fd, F_GETFD)", "fork" when no child can be made,
  // "waitpid"). A failure leaves no child behind.
  static boost::shared_ptr<process_impl> launch(ku::process::command const& cmd,
                                                ku::process::context const& ctx);

  // waitpid on the child, WNOHANG unless `blocking`. Throws
  // boost::system::system_error "waitpid" when waitpid fails, also when it
  // is interrupted.
  static ku::process::detail::status wait(boost::shared_ptr<process_impl> const& impl,
                                          bool blocking);

  // A watch on the child's end that does not reap it: a pidfd, which stays
  // the child's even once another thread has reaped it and the system has
  // given its pid away. Make it while the child is surely not reaped yet (a
  // handle makes it under its mutex); then waiting on it never fails because
  // another thread reaped the child first, and never waits for a stranger.
  // Where the kernel has no pidfds, or no descriptor is left, it falls back
  // on waiting for the pid itself.
  class KU_API end_watch {
   public:
    explicit end_watch(process_impl const& child);
    ~end_watch();
    end_watch(end_watch&& other) noexcept;
    end_watch& operator=(end_watch&& other) noexcept;

    // The pidfd, readable once the child has ended; -1 in the fallback.
    int descriptor() const { return fd_; }

    // Blocks until the child has ended, or has been reaped by another
    // thread. Throws boost::system::system_error "waitpid" when the wait
    // fails, also when a signal handler without SA_RESTART interrupts it.
    void wait() const;

   private:
    pid_t pid_;
    int fd_;
  };

  // Owning array of C strings for execve, null-terminated.
  class KU_API c_str_array {
   public:
    explicit c_str_array(std::size_t count);
    ~c_str_array();
    c_str_array(c_str_array const&) = delete;
    c_str_array& operator=(c_str_array const&) = delete;

    char** get() const { return array_; }
    std::size_t size() const { return count_; }

    static char* clone_string(std::string const& s);
    static char* clone_nvp(std::pair<std::string const, std::string> const& entry);

   private:
    char** array_;
    std::size_t count_;
  };

  // One step of the child's trace, on the child's stack.
  struct KU_API post_fork_context {
    post_fork_context(int descriptor, char const* step, post_fork_context const* up)
        : fd(descriptor), name(step), parent(up) {}
    post_fork_context(post_fork_context const& up, char const* step)
        : fd(up.fd), name(step), parent(&up) {}

    // Writes this step's name and its ancestors', each followed by "\n".
    void dump_info() const;

    int fd;
    char const* name;
    post_fork_context const* parent;
  };

  // Records an inherited pipe's ends, as its mode names them, in `kept`
  // (they survive the closing sweep) and in `inheritable` (the child clears
  // their close-on-exec flag). An end that is not open is refused with
  // boost::system::system_error EBADF "fcntl(fd, F_GETFD)".
  static void allow_pipe_to_be_inherited(
      std::pair<ku::process::iopipe_device const, std::ios_base::openmode> const& entry,
      ku::process::inherited_handles_type& kept, std::vector<int>& inheritable);

  // Parent, once the child runs: closes its copies of the ends the child
  // inherited.
  static void close_inherited_pipe_ends(
      std::pair<ku::process::iopipe_device const, std::ios_base::openmode> const& entry);

  // Child-side steps; on failure they write the failure record and _exit(1).
  static void move_fd_post_fork(post_fork_context& parent, int from, int to);
  static void open_post_fork(post_fork_context& parent, int to, char const* path, int flags);

 private:
  pid_t pid_;
};

// Clears (inheritable) or sets close-on-exec on `fd`. Throws
// boost::system::system_error "fcntl(fd, F_GETFD)" or
// "fcntl(fd, F_SETFD, new_flags)".
KU_API void set_file_handle_inheritable(int fd, bool inheritable);

}  // namespace posix
}  // namespace sysdep
}  // namespace ku

#endif

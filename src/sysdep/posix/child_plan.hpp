// What a launched child does before execve, prepared in full by the parent
// before the child exists, and how the child is started. Internal to the
// launcher.
#ifndef KU_SRC_SYSDEP_POSIX_CHILD_PLAN_HPP
#define KU_SRC_SYSDEP_POSIX_CHILD_PLAN_HPP

#include <sys/types.h>

#include <cstddef>

namespace ku {
namespace sysdep {
namespace posix {
namespace detail {

// How the child sets up one standard stream. The values are the indexes of
// the redirections' alternatives.
enum class stream_kind : int {
  inherit = 0,            // inherit_from_parent: left as it is
  pipe = 1,               // pipe_from, pipe_to: a pipe end moved onto the stream
  read_or_overwrite = 2,  // read_from_file (input), overwrite_file (output)
  append = 3,             // append_to_file
  discard = 4,            // discard: /dev/null
  merge_with_stdout = 5,  // merge_with_stdout: a copy of the output stream
};

// One standard stream.
struct stream_step {
  stream_kind kind = stream_kind::inherit;
  int source = -1;     // pipe: the end that becomes the stream
  int other_end = -1;  // pipe: the end the child closes; -1 when not open
  char const* path = nullptr;
};

struct child_plan {
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int error_fd = -1;

  bool change_identity = false;
  uid_t uid = 0;
  gid_t gid = 0;
  gid_t const* groups = nullptr;
  std::size_t group_count = 0;

  char const* directory = nullptr;

  // Ascending, unique, all above 2: what the closing sweep leaves open.
  int const* keep = nullptr;
  std::size_t keep_count = 0;
  // Highest number the sweep visits when the kernel lacks close_range.
  int table_size = 0;

  stream_step in, out, err;

  // Pipe ends that lose close-on-exec in the child.
  int const* inheritable = nullptr;
  std::size_t inheritable_count = 0;
};

// Starts a child that carries out `plan`: its pid, or -errno when no child
// was made. Returns once the child no longer reads this process's memory
// (it has called execve or ended, or it runs in a forked copy).
long start_child(child_plan const& plan) noexcept;

// The child's side, from its first instruction to execve; never returns.
// `plan` points at the child_plan.
[[noreturn]] void run_child(void* plan) noexcept;

}  // namespace detail
}  // namespace posix
}  // namespace sysdep
}  // namespace ku

#endif

// What a launched child does between fork and execve, prepared in full by
// the parent before it forks. Internal to the launcher.
#ifndef KU_SRC_SYSDEP_POSIX_CHILD_PLAN_HPP
#define KU_SRC_SYSDEP_POSIX_CHILD_PLAN_HPP

#include <sys/types.h>

#include <cstddef>

namespace ku {
namespace sysdep {
namespace posix {
namespace detail {

// One standard stream. `kind` is the index of the redirection's alternative:
// 0 inherit, 1 pipe, 2 read/overwrite file, 3 append file, 4 discard,
// 5 merge with stdout.
struct stream_step {
  int kind = 0;
  int source = -1;      // pipe: the end that becomes the stream
  int other_end = -1;   // pipe: the end the child closes; -1 when not open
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

// Runs in the child right after fork; never returns.
[[noreturn]] void run_child(child_plan const& plan) noexcept;

}  // namespace detail
}  // namespace posix
}  // namespace sysdep
}  // namespace ku

#endif

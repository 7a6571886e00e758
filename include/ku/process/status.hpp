// How a child process ended, as far as its parent has seen.
//
// The status is a variant over three alternatives, in this order:
//   detail::unknown   the child has not been seen to end (index 0);
//   detail::exited    it ended through exit, with its exit code 0..255;
//   detail::signaled  a signal ended it, with the signal's number.
// exited and signaled are final: once a waiter has seen one, the child is
// reaped and never waited for again.
#ifndef KU_PROCESS_STATUS_HPP
#define KU_PROCESS_STATUS_HPP

#include <boost/variant/variant.hpp>

namespace ku::process::detail {

struct unknown {
  friend bool operator==(unknown, unknown) { return true; }
  friend bool operator!=(unknown, unknown) { return false; }
};

struct exited {
  int code = 0;

  exited() = default;
  explicit exited(int exit_code) : code(exit_code) {}
  friend bool operator==(exited a, exited b) { return a.code == b.code; }
  friend bool operator!=(exited a, exited b) { return a.code != b.code; }
};

struct signaled {
  int signal = 0;

  signaled() = default;
  explicit signaled(int signal_number) : signal(signal_number) {}
  friend bool operator==(signaled a, signaled b) { return a.signal == b.signal; }
  friend bool operator!=(signaled a, signaled b) { return a.signal != b.signal; }
};

using status = boost::variant<unknown, exited, signaled>;

// True for exited and signaled: the child is gone and reaped.
inline bool is_final(status const& s) { return s.which() != 0; }

}  // namespace ku::process::detail

#endif

// The program a child runs and the arguments it receives.
//
// A command is a plain value: a program name (used by the launcher as the
// path to execute and as argv[0], with no PATH search) and the words that
// follow it. Arguments are never split, joined or quoted; each string reaches
// the child as one word.
//
//   auto cmd = ku::process::make_command("/bin/ls", "-l", "/tmp");
//   cmd.args().push_back("/var");
//   std::cout << cmd;  // /bin/ls -l /tmp /var
//
// make_command takes up to ten arguments. An argument left out is recognised
// by the identity of the marker detail::unspecified(), never by being empty:
// an explicit "" is an ordinary argument.
#ifndef KU_PROCESS_COMMAND_HPP
#define KU_PROCESS_COMMAND_HPP

#include "ku/config.hpp"

#include <iosfwd>
#include <string>
#include <vector>

namespace ku::process {

namespace detail {

// One process-wide empty string, alive from library load to process exit;
// only its address matters.
KU_API std::string const& unspecified();

}  // namespace detail

class KU_API command {
 public:
  explicit command(std::string const& name);

  std::string const& name() const { return name_; }
  command& name(std::string const& n);

  std::vector<std::string> const& args() const { return args_; }
  std::vector<std::string>& args() { return args_; }

 private:
  std::string name_;
  std::vector<std::string> args_;
};

KU_API bool operator==(command const& a, command const& b);
KU_API bool operator<(command const& a, command const& b);
inline bool operator!=(command const& a, command const& b) { return !(a == b); }

// The name, then " " before each argument; nothing is quoted, so the line
// cannot always be split back into arguments.
KU_API std::ostream& operator<<(std::ostream& os, command const& c);

// The first argument is always taken; the first of arg2..arg10 that is the
// marker itself ends the list.
KU_API command make_command(std::string const& name, std::string const& arg1,
                            std::string const& arg2 = detail::unspecified(),
                            std::string const& arg3 = detail::unspecified(),
                            std::string const& arg4 = detail::unspecified(),
                            std::string const& arg5 = detail::unspecified(),
                            std::string const& arg6 = detail::unspecified(),
                            std::string const& arg7 = detail::unspecified(),
                            std::string const& arg8 = detail::unspecified(),
                            std::string const& arg9 = detail::unspecified(),
                            std::string const& arg10 = detail::unspecified());

}  // namespace ku::process

#endif

// Errors of starting and signalling child processes.
//
// Three plain std::runtime_error subclasses, thrown as they are (not wrapped
// into the library's exception family), so a handler for std::runtime_error
// or std::exception catches them:
//
//   process_bad_user    the user to start a child as is unknown, or the
//                       password does not match; the text is used unchanged.
//   process_init_error  a child could not be started; what() carries the
//                       prefix "An error occurred while initializing child
//                       process: ".
//   process_kill_error  a child that is known to have ended was to be
//                       signalled; prefix "An error occurred while trying to
//                       kill child process: ".
#ifndef KU_PROCESS_PROCESS_ERROR_HPP
#define KU_PROCESS_PROCESS_ERROR_HPP

#include "ku/config.hpp"

#include <stdexcept>
#include <string>

namespace ku::process {

class KU_API process_bad_user : public std::runtime_error {
 public:
  explicit process_bad_user(std::string const& text);
  ~process_bad_user() override;
};

class KU_API process_init_error : public std::runtime_error {
 public:
  explicit process_init_error(std::string const& text);
  ~process_init_error() override;
};

class KU_API process_kill_error : public std::runtime_error {
 public:
  explicit process_kill_error(std::string const& text);
  ~process_kill_error() override;
};

}  // namespace ku::process

#endif

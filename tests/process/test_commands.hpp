// Commands of the real programs that the child process tests start.
#ifndef KU_TESTS_PROCESS_TEST_COMMANDS_HPP
#define KU_TESTS_PROCESS_TEST_COMMANDS_HPP

#include "ku/process/command.hpp"

#include <string>
#include <vector>

namespace ku_test {

inline ku::process::command make(std::string const& name,
                                 std::vector<std::string> const& args = {}) {
  ku::process::command cmd(name);
  cmd.args() = args;
  return cmd;
}

inline ku::process::command shell(std::string const& script) {
  return make("/bin/sh", {"-c", script});
}

}  // namespace ku_test

#endif

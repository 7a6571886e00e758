// Runs a shell command with some input and returns what it wrote on its
// standard output: for checking our results against the system's own tools.
#ifndef KU_TESTS_SUPPORT_RUN_COMMAND_HPP
#define KU_TESTS_SUPPORT_RUN_COMMAND_HPP

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace ku_test {

// True when `program` is found on PATH.
inline bool have_program(std::string const& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Feeds `input` to `command` (through a temporary file) and returns its output.
inline std::string run_command(std::string const& command, std::string const& input = "") {
  char path[] = "/tmp/ku_test_input_XXXXXX";
  int const fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  {
    std::ofstream file(path, std::ios::binary);
    file.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  std::string output;
  if (FILE* pipe = ::popen((command + " < " + path).c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int const status = ::pclose(pipe);
    ::unlink(path);
    if (status != 0) throw std::runtime_error("command failed: " + command);
    return output;
  }
  ::unlink(path);
  throw std::runtime_error("popen failed: " + command);
}

}  // namespace ku_test

#endif

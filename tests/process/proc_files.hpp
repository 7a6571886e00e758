// What the kernel says about a process, read from /proc: the checks of the
// child process tests look there rather than trust the library.
#ifndef KU_TESTS_PROCESS_PROC_FILES_HPP
#define KU_TESTS_PROCESS_PROC_FILES_HPP

#include <boost/filesystem.hpp>

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace ku_test {

inline std::string slurp(std::string const& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (std::exception const&) {
    return "";  // the process vanished while being read
  }
}

inline std::string proc_file(int pid, char const* name) {
  return slurp("/proc/" + std::to_string(pid) + "/" + name);
}

// The value of one "Key:\tvalue" line of /proc/<pid>/status.
inline std::string status_line(int pid, std::string const& key) {
  std::istringstream in(proc_file(pid, "status"));
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + ":") == 0) return line.substr(key.size() + 2);
  return "";
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or 0 when the
// process is gone.
inline char proc_state(int pid) {
  std::string const text = proc_file(pid, "stat");
  auto const close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Waits until `pid` sleeps in (clock_)nanosleep, as a `sleep` child does once
// execve has finished and the program has done its start-up: before that,
// /proc may still show the old image's environment or start-up descriptors.
// The bound only keeps a broken child from hanging the test; a loaded machine
// stays well inside it.
inline bool wait_until_asleep(int pid) {
  std::string const file = "/proc/" + std::to_string(pid) + "/syscall";
  auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  while (std::chrono::steady_clock::now() < until) {
    std::string const call = slurp(file);
    if (call.rfind("230 ", 0) == 0 || call.rfind("35 ", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Polls until `done` holds; false after a bound that a loaded machine stays
// well inside.
inline bool eventually(std::function<bool()> const& done) {
  auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline std::set<int> child_fds(int pid) {
  std::set<int> fds;
  for (auto const& e :
       boost::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(std::stoi(e.path().filename().string()));
  return fds;
}

// True when this process has no child at all, reaped or not.
inline bool no_children_left() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace ku_test

#endif

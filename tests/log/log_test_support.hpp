// Helpers of the logging tests: a child process per case (the environment is
// read once and the logging core is process-wide), a scratch directory, the
// lines of a log file and a test sink that keeps what it receives.
#ifndef KU_TESTS_LOG_LOG_TEST_SUPPORT_HPP
#define KU_TESTS_LOG_LOG_TEST_SUPPORT_HPP

#include "ku/log/event_types.hpp"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ku_test {

// A failed check inside a child: says where on stderr and ends the child.
#define CHILD_CHECK(cond)                                                           \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::fflush(stderr);                                                          \
      _exit(99);                                                                    \
    }                                                                               \
  } while (0)

struct child_result {
  int status = -1;       // exit code, or -signal, or -1000 when it hung
  std::string err_text;  // what the child wrote on stderr
  pid_t pid = 0;
};

// Runs `body` in a forked child with its stderr captured; the child ends with
// std::exit(0) after `body` returns (so exit-time hooks run). A child still
// running after `limit` is killed and reported as hung.
inline child_result run_child(std::function<void()> const& body,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
  char err_path[] = "/tmp/ku_log_child_XXXXXX";
  int const err_fd = ::mkstemp(err_path);
  if (err_fd < 0) throw std::runtime_error("mkstemp");
  std::fflush(nullptr);
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::dup2(err_fd, 2);
    body();
    std::exit(0);
  }
  child_result result;
  result.pid = pid;
  auto const deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t const done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.status = -1000;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (result.status != -1000)
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  std::ifstream err(err_path);
  std::ostringstream text;
  text << err.rdbuf();
  result.err_text = text.str();
  ::close(err_fd);
  ::unlink(err_path);
  return result;
}

// A fresh directory, removed with its files at the end of the scope.
class scratch_dir {
 public:
  explicit scratch_dir(mode_t mode = 0700) {
    char path[] = "/tmp/ku_log_test_XXXXXX";
    if (!::mkdtemp(path)) throw std::runtime_error("mkdtemp");
    path_ = path;
    ::chmod(path, mode);
  }
  ~scratch_dir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  scratch_dir(scratch_dir const&) = delete;
  scratch_dir& operator=(scratch_dir const&) = delete;
  std::string const& path() const { return path_; }
  std::string file(std::string const& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::vector<std::string> lines_of(std::string const& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline bool exists(std::string const& file) { return ::access(file.c_str(), F_OK) == 0; }

// The line's fields after the thread: "<channel> <letter> <message>".
inline std::string tail_of(std::string const& line) {
  std::size_t pos = 0;
  for (int blanks = 0; blanks < 4 && pos != std::string::npos; ++blanks)
    pos = line.find(' ', pos == 0 ? 0 : pos + 1);
  return pos == std::string::npos ? std::string() : line.substr(pos + 1);
}

inline unsigned long line_id_of(std::string const& line) {
  return std::stoul(line.substr(0, line.find(' ')));
}

// Keeps "<event letter>|<message>" of every record it receives.
class capture_backend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
 public:
  void consume(boost::log::record_view const& rec) {
    std::ostringstream text;
    if (auto type = boost::log::extract<ku::log::logging_event_types>("Severity", rec))
      text << *type;
    text << '|';
    if (auto message = boost::log::extract<std::string>("Message", rec)) text << *message;
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(text.str());
  }
  std::vector<std::string> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

using capture_sink = boost::log::sinks::synchronous_sink<capture_backend>;

inline boost::shared_ptr<capture_sink> make_capture_sink() {
  return boost::make_shared<capture_sink>();
}

}  // namespace ku_test

#endif

#include "log/log_file_backend.hpp"

#include "ku/sysdep/posix/output_file.hpp"

#include <boost/system/system_error.hpp>

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ku {
namespace log {
namespace detail {

namespace {

[[noreturn]] void throw_errno(char const* call, std::string const& file) {
  throw boost::system::system_error(errno, boost::system::generic_category(),
                                    std::string(call) + " " + file);
}

}  // namespace

log_file_backend::log_file_backend(std::string file_name) : file_name_(std::move(file_name)) {}

log_file_backend::~log_file_backend() {
  try {
    flush();
  } catch (...) {
    // Nobody is left to report to: the frontend and its handler are gone.
  }
  if (fd_ >= 0) ::close(fd_);
}

void log_file_backend::open() { fd_ = sysdep::posix::open_output_file(file_name_); }

void log_file_backend::close_for_reopen() {
  reopen_ = false;
  struct closer {
    int& fd;
    ~closer() {
      ::close(fd);
      fd = -1;
    }
  } const closed{fd_};
  flush();
}

void log_file_backend::consume(boost::log::record_view const&, string_type const& line) {
  if (reopen_) close_for_reopen();
  if (fd_ < 0) open();
  if (gathered_.capacity() < write_size) gathered_.reserve(write_size + line.size() + 1);
  gathered_.append(line).push_back('\n');
  if (gathered_.size() >= write_size) flush();
}

void log_file_backend::flush() {
  if (gathered_.empty()) return;
  // Lines that cannot be written are dropped, not retried ahead of later ones.
  try {
    write_all(gathered_.data(), gathered_.size());
  } catch (...) {
    gathered_.clear();
    throw;
  }
  gathered_.clear();  // keeps the capacity
}

void log_file_backend::close_if_written() noexcept {
  if (fd_ < 0 || !gathered_.empty()) return;
  ::close(fd_);
  fd_ = -1;
}

void log_file_backend::write_all(char const* data, std::size_t size) {
  // A short write (disk full, signal) is finished rather than leave half a line.
  while (size > 0) {
    ssize_t const n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw_errno("write", file_name_);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace detail
}  // namespace log
}  // namespace ku

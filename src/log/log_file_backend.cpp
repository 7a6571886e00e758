#include "log/log_file_backend.hpp"

#include "sysdep/posix/output_file.hpp"

#include <boost/system/system_error.hpp>

#include <sys/uio.h>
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
  if (fd_ >= 0) ::close(fd_);
}

void log_file_backend::open() { fd_ = sysdep::posix::open_output_file(file_name_); }

void log_file_backend::consume(boost::log::record_view const&, string_type const& line) {
  if (fd_ < 0) open();
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
  std::size_t const total = line.size() + 1;
  ssize_t written;
  do {
    written = ::writev(fd_, parts, 2);
  } while (written < 0 && errno == EINTR);
  if (written < 0) throw_errno("write", file_name_);
  if (static_cast<std::size_t>(written) < total) {
    // A short write (disk full, signal): finish the line rather than leave half.
    std::string rest = line.substr(static_cast<std::size_t>(written));
    rest.push_back('\n');
    char const* p = rest.data();
    std::size_t left = rest.size();
    while (left > 0) {
      ssize_t const n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw_errno("write", file_name_);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
}

}  // namespace detail
}  // namespace log
}  // namespace ku

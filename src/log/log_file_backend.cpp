#include "log/log_file_backend.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <sys/stat.h>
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

// A directory where someone else can create or replace entries.
bool is_shared_directory(boost::filesystem::path const& dir) {
  struct stat st;
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_uid != ::geteuid();
}

}  // namespace

log_file_backend::log_file_backend(std::string file_name) : file_name_(std::move(file_name)) {}

log_file_backend::~log_file_backend() {
  if (fd_ >= 0) ::close(fd_);
}

void log_file_backend::open() {
  boost::filesystem::path const path(file_name_);
  boost::filesystem::path const dir = path.parent_path();
  if (!dir.empty()) {
    boost::system::error_code ec;
    boost::filesystem::create_directories(dir, ec);
    if (ec) throw boost::system::system_error(ec, "create_directories " + dir.string());
  }
  bool const shared = is_shared_directory(dir);
  // O_NONBLOCK: a FIFO without a reader fails at once instead of holding the
  // sink's thread, and with it every stop and the exit, for ever.
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (shared) flags |= O_NOFOLLOW;
  int const fd = ::open(file_name_.c_str(), flags, 0600);
  if (fd < 0) throw_errno("open", file_name_);
  auto const fail = [&](int error) {
    ::close(fd);
    errno = error;
    throw_errno("open", file_name_);
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) fail(errno);
  // A second name of a file in a shared directory may have been planted
  // there, as a hard link, by someone who cannot write the file itself.
  if (shared && S_ISREG(st.st_mode) && st.st_nlink > 1) fail(EMLINK);
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::ftruncate(fd, 0) != 0) fail(errno);
  if (::fcntl(fd, F_SETFL, O_APPEND) != 0) fail(errno);
  fd_ = fd;
}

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

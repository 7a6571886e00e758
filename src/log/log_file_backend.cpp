#include "log/log_file_backend.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <sys/stat.h>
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
  try {
    flush();
  } catch (...) {
    // Nobody is left to report to: the frontend and its handler are gone.
  }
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
  if (gathered_.capacity() < kWriteSize) gathered_.reserve(kWriteSize + line.size() + 1);
  gathered_.append(line).push_back('\n');
  if (gathered_.size() >= kWriteSize) flush();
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

#include "ku/sysdep/posix/output_file.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

namespace ku::sysdep::posix {
namespace {

[[noreturn]] void throw_errno(int error, std::string const& path) {
  throw boost::system::system_error(error, boost::system::generic_category(), "open " + path);
}

// Closes the descriptor unless released.
class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  descriptor(descriptor const&) = delete;
  descriptor& operator=(descriptor const&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool is_shared_directory(boost::filesystem::path const& dir) {
  struct stat st;
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0);
}

// The regular files this process has opened: reopening one never empties
// what it wrote. Its mutex is taken only here, never across a call out, and
// is held across fork so that a child finds it free.
struct opened_files {
  std::mutex mutex;
  std::set<std::pair<dev_t, ino_t>> files;
};

opened_files& the_opened_files() {
  // Never destroyed: files are opened from other static destructors.
  static opened_files* const made = new opened_files;
  return *made;
}

// Installed when the library is loaded, before any handler installed at run
// time: fork runs those first, and they may wait for threads that open
// files here (see log/fork_gate.hpp).
bool const fork_handlers_installed = [] {
  ::pthread_atfork([] { the_opened_files().mutex.lock(); },
                   [] { the_opened_files().mutex.unlock(); },
                   [] { the_opened_files().mutex.unlock(); });
  return true;
}();

// Opens an existing name or creates it, as the directory allows.
int open_or_create(std::string const& path, bool shared) {
  // O_NONBLOCK: a FIFO without a reader fails at once instead of holding the
  // caller, and with it every flush and the exit, for ever.
  int const flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!shared) {
    int const fd = ::open(path.c_str(), flags | O_CREAT, 0600);
    if (fd < 0) throw_errno(errno, path);
    return fd;
  }
  // A name removed between the two opens is tried again; a few times only,
  // against someone who keeps replacing it.
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST) {
      if (fd < 0) throw_errno(errno, path);
      return fd;
    }
    fd = ::open(path.c_str(), flags | O_NOFOLLOW);
    if (fd >= 0) return fd;
    if (errno != ENOENT || attempt == 3) throw_errno(errno, path);
  }
}

}  // namespace

int open_output_file(std::string const& path) {
  boost::filesystem::path const file(path);
  boost::filesystem::path const dir = file.parent_path();
  if (!dir.empty()) {
    boost::system::error_code ec;
    boost::filesystem::create_directories(dir, ec);
    if (ec) throw boost::system::system_error(ec, "create_directories " + dir.string());
  }
  bool const shared = is_shared_directory(dir);
  descriptor fd(open_or_create(path, shared));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_errno(errno, path);
  bool const ours = st.st_uid == ::geteuid();
  if (shared && S_ISREG(st.st_mode) && st.st_nlink > 1) throw_errno(EMLINK, path);
  if (shared && !ours) throw_errno(EPERM, path);
  if (S_ISREG(st.st_mode)) {
    opened_files& opened = the_opened_files();
    std::lock_guard<std::mutex> lock(opened.mutex);
    bool const first_time = opened.files.emplace(st.st_dev, st.st_ino).second;
    // Under the lock: another opening of the same file must not write before
    // this truncation.
    if (first_time && ours && st.st_size > 0 && ::ftruncate(fd.get(), 0) != 0) {
      int const error = errno;
      opened.files.erase({st.st_dev, st.st_ino});
      throw_errno(error, path);
    }
  }
  if (::fcntl(fd.get(), F_SETFL, O_APPEND) != 0) throw_errno(errno, path);
  return fd.release();
}

}  // namespace ku::sysdep::posix

#include "ku/sysdep/posix/iopipe_device_impl.hpp"

#include "ku/process/iopipe_error.hpp"
#include "ku/sysdep/posix/system_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ku::sysdep::posix {

namespace {

template <class Error>
[[noreturn]] void throw_pipe_error(int error_number, char const* what) {
  throw Error(system_error_text(error_number, what),
              std::error_code(error_number, std::generic_category()));
}

std::size_t byte_count(std::streamsize n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

}  // namespace

iopipe_device_impl::iopipe_device_impl(std::ios_base::openmode) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_pipe_error<process::iopipe_error>(errno, "pipe");
  set_handles(process::iopipe_handles(fds[0], fds[1]));
  set_open_for_read(true);
  set_open_for_write(true);
}

iopipe_device_impl::iopipe_device_impl(process::iopipe_handles const& handles)
    : iopipe_device_impl_base(handles, handles.read_handle() != -1, handles.write_handle() != -1) {}

iopipe_device_impl::~iopipe_device_impl() {
  try {
    close_for_read();
  } catch (...) {
  }
  try {
    close_for_write();
  } catch (...) {
  }
}

std::streamsize iopipe_device_impl::read(char* s, std::streamsize n) {
  if (!is_open_for_read()) throw process::iopipe_error("read called after close_for_read");
  ssize_t const got = ::read(handles().read_handle(), s, byte_count(n));
  if (got == -1) throw_pipe_error<process::iopipe_read_error>(errno, "iopipe_device_impl::read");
  return got;
}

std::streamsize iopipe_device_impl::write(char const* s, std::streamsize n) {
  if (!is_open_for_write()) throw process::iopipe_error("write called after close_for_write");
  ssize_t const put = ::write(handles().write_handle(), s, byte_count(n));
  if (put == -1) throw_pipe_error<process::iopipe_write_error>(errno, "iopipe_device_impl::write");
  return put;
}

// Linux frees the number even when close fails (EINTR, EIO), and with EBADF
// it was not ours to begin with: either way the end is no longer owned, and
// closing it again could hit whatever file took the number meanwhile. So the
// end is marked closed before the failure is reported.
//
// Adopted numbers may name one descriptor for both ends (a socket or a
// terminal read and written through one number): it is closed once, with
// the last of the two ends, for the same reason.
void iopipe_device_impl::close_for_read() {
  if (!is_open_for_read()) return;
  set_open_for_read(false);
  if (is_open_for_write() && handles().write_handle() == handles().read_handle()) return;
  if (::close(handles().read_handle()) != 0)
    throw_pipe_error<process::iopipe_close_error>(errno, "iopipe_device_impl::close_for_read");
}

void iopipe_device_impl::close_for_write() {
  if (!is_open_for_write()) return;
  set_open_for_write(false);
  if (is_open_for_read() && handles().read_handle() == handles().write_handle()) return;
  if (::close(handles().write_handle()) != 0)
    throw_pipe_error<process::iopipe_close_error>(errno, "iopipe_device_impl::close_for_write");
}

}  // namespace ku::sysdep::posix

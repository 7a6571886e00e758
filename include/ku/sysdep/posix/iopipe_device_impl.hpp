// The POSIX pipe behind every device copy.
//
// Made either as a new pipe, both ends created close-on-exec in one call
// (pipe2 with O_CLOEXEC), so no fork on another thread ever inherits them;
// or over numbers handed in from elsewhere, owning each end that is not -1
// and leaving its close-on-exec flag as it is.
//
// read and write are one system call each, with no retry: a short count goes
// back to the caller, an interrupted call is an error (the stream buffer over
// it retries). The destructor closes what is still open and drops errors.
// Held only through a shared pointer; never copied.
#ifndef KU_SYSDEP_POSIX_IOPIPE_DEVICE_IMPL_HPP
#define KU_SYSDEP_POSIX_IOPIPE_DEVICE_IMPL_HPP

#include "ku/config.hpp"
#include "ku/process/detail/iopipe_device_impl_base.hpp"

#include <ios>

namespace ku::sysdep::posix {

class KU_API iopipe_device_impl : public process::detail::iopipe_device_impl_base {
 public:
  // The mode is not consulted: both ends are created and open.
  explicit iopipe_device_impl(std::ios_base::openmode mode);
  // Adopts the numbers: an end is open and owned exactly when it is not -1.
  explicit iopipe_device_impl(process::iopipe_handles const& handles);
  ~iopipe_device_impl();

  iopipe_device_impl(iopipe_device_impl const&) = delete;
  iopipe_device_impl& operator=(iopipe_device_impl const&) = delete;

  // Returns the count read, 0 at end of file.
  std::streamsize read(char* s, std::streamsize n);
  // Returns the count written, which may be less than n.
  std::streamsize write(char const* s, std::streamsize n);

  // Nothing happens for an end that is not open. A failed close still
  // leaves the end closed: Linux has released the number either way. One
  // number adopted for both ends is closed with the second of them.
  void close_for_read();
  void close_for_write();
};

}  // namespace ku::sysdep::posix

#endif

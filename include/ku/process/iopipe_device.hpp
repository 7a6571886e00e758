// Pipe devices: cheap handles that share one pipe.
//
// Every copy of a device shares one implementation object (the two descriptor
// numbers and which ends are open); the last copy to go closes the ends still
// open. Devices compare by the identity of that pipe, not by its numbers.
//
//   const_iopipe_device  queries: open flags, numbers, a descriptor to hand on
//   iopipe_device        acts on the pipe: read, write, close or release an end
//
// iopipe_device is a Boost.Iostreams seekable device of char whose seek always
// fails; it is not closable through Boost, so no stream buffer closing itself
// ever closes a pipe end. Nothing is locked: a pipe and its copies are used by
// one thread at a time (copying and dropping handles anywhere is safe).
#ifndef KU_PROCESS_IOPIPE_DEVICE_HPP
#define KU_PROCESS_IOPIPE_DEVICE_HPP

#include "ku/config.hpp"
#include "ku/process/iopipe_descriptor.hpp"
#include "ku/process/iopipe_handles.hpp"

#include <boost/iostreams/categories.hpp>
#include <boost/shared_ptr.hpp>

#include <ios>
#include <iosfwd>

namespace ku::sysdep::posix {
class iopipe_device_impl;
}

namespace ku::process {

class KU_API iopipe_device_base {
 public:
  // A new pipe, both ends open and close-on-exec.
  explicit iopipe_device_base(std::ios_base::openmode mode);
  // Adopts the descriptor's numbers: each end that is not -1 is owned.
  explicit iopipe_device_base(iopipe_descriptor const& descriptor);

  sysdep::posix::iopipe_device_impl* impl() const { return impl_.get(); }

 private:
  boost::shared_ptr<sysdep::posix::iopipe_device_impl> impl_;
};

class KU_API const_iopipe_device : public iopipe_device_base {
 public:
  using iopipe_device_base::iopipe_device_base;

  bool is_open_for_read() const;
  bool is_open_for_write() const;
  // A closed end keeps its number; a released end shows -1.
  iopipe_handles handles() const;

  // The numbers of the ends that are open and that the mode names (in for the
  // read end, out for the write end); -1 for the others.
  iopipe_descriptor descriptor(std::ios_base::openmode const& mode) const;
};

KU_API bool operator==(const_iopipe_device const& a, const_iopipe_device const& b);
KU_API bool operator!=(const_iopipe_device const& a, const_iopipe_device const& b);
KU_API bool operator<(const_iopipe_device const& a, const_iopipe_device const& b);

// "pipe { source : R, sink : W }" with the current numbers.
KU_API std::ostream& operator<<(std::ostream& os, const_iopipe_device const& device);

class KU_API iopipe_device : public const_iopipe_device {
 public:
  using char_type = char;
  using category = boost::iostreams::seekable_device_tag;

  using const_iopipe_device::const_iopipe_device;

  // They act on the shared pipe, so they are const on the handle.
  std::streamsize read(char* s, std::streamsize n) const;
  std::streamsize write(char const* s, std::streamsize n) const;
  // Always throws std::logic_error "iopipe_device::seek not supported".
  std::streampos seek(std::streamoff off, std::ios_base::seekdir way) const;

  void close_for_read() const;
  void close_for_write() const;
  void release_read_handle() const;
  void release_write_handle() const;
};

}  // namespace ku::process

#endif

/*
 * Gives access to a pipe through light handles that share one implementation object. Reading,
 * writing and closing are forwarded to that object, so an end closed through one handle is closed
 * for its copies too, and the closing methods can be const. Identity, not handle numbers, decides
 * comparison. A descriptor carries the numbers of the open ends out of here, and a new device can
 * be built from it.
 */
#include "ku/process/iopipe_device.hpp"

#include "ku/sysdep/posix/iopipe_device_impl.hpp"

#include <boost/io/ios_state.hpp>
#include <boost/make_shared.hpp>

#include <functional>
#include <ostream>
#include <stdexcept>

namespace ku::process {

// The pipe is made before its shared owner: when pipe2 fails there is no
// control block to unwind (descriptors are short then, and the sanitizers'
// own checks of a control block need some).
iopipe_device_base::iopipe_device_base(std::ios_base::openmode mode)
    : impl_(new sysdep::posix::iopipe_device_impl(mode)) {}

// Each call makes a new implementation object, so two devices built from one descriptor compare
// unequal although their handle numbers match.
iopipe_device_base::iopipe_device_base(iopipe_descriptor const& descriptor)
    : impl_(boost::make_shared<sysdep::posix::iopipe_device_impl>(descriptor.handles())) {}

bool const_iopipe_device::is_open_for_read() const { return impl()->is_open_for_read(); }
bool const_iopipe_device::is_open_for_write() const { return impl()->is_open_for_write(); }
iopipe_handles const_iopipe_device::handles() const { return impl()->handles(); }

// An end that is closed or not asked for becomes -1. With handles 5 and 6 both open, mode in gives
// 5 and -1, and mode in | out gives 5 and 6.
iopipe_descriptor const_iopipe_device::descriptor(std::ios_base::openmode const& mode) const {
  auto const& pipe = *impl();
  int const read =
      pipe.is_open_for_read() && (mode & std::ios_base::in) ? pipe.handles().read_handle() : -1;
  int const write =
      pipe.is_open_for_write() && (mode & std::ios_base::out) ? pipe.handles().write_handle() : -1;
  return iopipe_descriptor(
      boost::make_shared<sysdep::posix::iopipe_descriptor_impl>(iopipe_handles(read, write)));
}

bool operator==(const_iopipe_device const& a, const_iopipe_device const& b) {
  return a.impl() == b.impl();
}

bool operator!=(const_iopipe_device const& a, const_iopipe_device const& b) {
  return a.impl() != b.impl();
}

// Orders by the implementation's identity, in agreement with operator==, so a device can be a map
// key. The order says nothing about handle numbers and may differ from run to run.
bool operator<(const_iopipe_device const& a, const_iopipe_device const& b) {
  return std::less<>()(a.impl(), b.impl());
}

std::ostream& operator<<(std::ostream& os, const_iopipe_device const& device) {
  iopipe_handles const h = device.handles();
  boost::io::ios_flags_saver const flags(os);
  return os << std::dec << "pipe { source : " << h.read_handle() << ", sink : " << h.write_handle()
            << " }";
}

std::streamsize iopipe_device::read(char* s, std::streamsize n) const { return impl()->read(s, n); }

std::streamsize iopipe_device::write(char const* s, std::streamsize n) const {
  return impl()->write(s, n);
}

// A pipe has no position to move to, so each seek throws, whatever its arguments.
std::streampos iopipe_device::seek(std::streamoff, std::ios_base::seekdir) const {
  throw std::logic_error("iopipe_device::seek not supported");
}

void iopipe_device::close_for_read() const { impl()->close_for_read(); }
void iopipe_device::close_for_write() const { impl()->close_for_write(); }
void iopipe_device::release_read_handle() const { impl()->release_read_handle(); }
void iopipe_device::release_write_handle() const { impl()->release_write_handle(); }

}  // namespace ku::process

/*
 * Joins a pipe device and its stream buffer into one iostream whose two ends can be closed
 * separately. The stream reads and writes through buffer_, while closing and state queries go to
 * device_; both refer to the same pipe.
 */
#include "ku/process/iopipe.hpp"

namespace ku::process {

detail::iopipe_components::iopipe_components(iopipe_device const& device)
    : device_(device), buffer_(device) {}

// The buffer is made from device_, so device_ has to be initialised first.
detail::iopipe_components::iopipe_components(std::ios_base::openmode mode)
    : device_(mode), buffer_(device_) {}

iopipe::iopipe(std::ios_base::openmode mode) : iopipe_components(mode), std::iostream(&buffer_) {}

iopipe::iopipe(iopipe_descriptor const& descriptor)
    : iopipe_components(iopipe_device(descriptor)), std::iostream(&buffer_) {}

iopipe::iopipe(iopipe_device const& device) : iopipe_components(device), std::iostream(&buffer_) {}

iopipe::~iopipe() = default;

void iopipe::close_for_read() { device_.close_for_read(); }

// Buffered bytes must reach the pipe while its write end is still open.
void iopipe::close_for_write() {
  flush();
  device_.close_for_write();
}

// The write end goes first: its flush may still need a reader, since writing to a pipe with no
// read end left fails.
void iopipe::close() {
  if (is_open_for_write()) close_for_write();
  if (is_open_for_read()) close_for_read();
}

bool iopipe::is_open_for_read() const { return device_.is_open_for_read(); }
bool iopipe::is_open_for_write() const { return device_.is_open_for_write(); }

iopipe_device iopipe::device() { return device_; }
const_iopipe_device iopipe::device() const { return device_; }

}  // namespace ku::process

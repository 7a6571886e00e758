// An anonymous pipe that is a std::iostream.
//
// A parent creates one, hands it to a launch context (as a child's standard
// input or output, or as an extra inherited pipe), starts the child and then
// reads or writes it with the usual stream operators. A child rebuilds its end
// from the descriptor text it was given.
//
//   ku::process::iopipe p(std::ios_base::in | std::ios_base::out);
//   p << "hello" << std::endl;
//   std::string line;
//   std::getline(p, line);  // "hello"
//
// Every device copy (the stream's own, those held by launch contexts) shares
// the pipe; the ends close when the last copy goes, or earlier through
// close_for_read, close_for_write and close. Errors of the pipe reach the
// stream as exceptions from its buffer: the stream goes bad, and lets them
// through when its exception mask asks for it. Writing into a pipe whose
// readers are all gone raises SIGPIPE, as any write(2) does: a program that
// must survive that ignores SIGPIPE. Used by one thread at a time.
#ifndef KU_PROCESS_IOPIPE_HPP
#define KU_PROCESS_IOPIPE_HPP

#include "ku/config.hpp"
#include "ku/process/detail/iopipe_buffer.hpp"
#include "ku/process/iopipe_descriptor.hpp"
#include "ku/process/iopipe_device.hpp"
#include "ku/process/iopipe_error.hpp"

#include <boost/noncopyable.hpp>

#include <istream>

namespace ku::process {

namespace detail {

class KU_API iopipe_components {
 public:
  explicit iopipe_components(iopipe_device const& device);
  explicit iopipe_components(std::ios_base::openmode mode);

 protected:
  iopipe_device device_;
  iopipe_buffer buffer_;
};

}  // namespace detail

class KU_API iopipe : private boost::noncopyable,
                      private detail::iopipe_components,
                      public std::iostream {
 public:
  // A new pipe, both ends open and close-on-exec.
  explicit iopipe(std::ios_base::openmode mode);
  // Owns each end of the descriptor that is not -1.
  explicit iopipe(iopipe_descriptor const& descriptor);
  // Shares the pipe with every other copy of the device.
  explicit iopipe(iopipe_device const& device);
  ~iopipe() override;

  void close_for_read();
  // Flushes first; a failing flush makes the stream bad and closes all the same
  // (unless the exception mask lets the failure out).
  void close_for_write();
  // The write end first, then the read end.
  void close();

  bool is_open_for_read() const;
  bool is_open_for_write() const;

  iopipe_device device();
  const_iopipe_device device() const;
};

}  // namespace ku::process

#endif

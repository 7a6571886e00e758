// The descriptor numbers of a pipe as a short text, to rebuild the pipe in
// another process (usually handed over on its command line).
//
// The text is the read number, one blank and the write number, in decimal,
// -1 standing for an end that is not handed over: "5 6", "-1 7". A
// descriptor only carries numbers; it owns nothing. Reading a text that does
// not start with two descriptor numbers throws std::runtime_error
// "parse_file_handle: bad stream"; text after the second number is ignored.
//
//   // parent: ctx.inherit_pipe(p, std::ios_base::out) gives "-1 7"
//   // child:  ku::process::iopipe out(ku::process::iopipe_descriptor(argv[1]));
#ifndef KU_PROCESS_IOPIPE_DESCRIPTOR_HPP
#define KU_PROCESS_IOPIPE_DESCRIPTOR_HPP

#include "ku/config.hpp"
#include "ku/process/iopipe_handles.hpp"

#include <boost/shared_ptr.hpp>

#include <iosfwd>
#include <string>

namespace ku::sysdep::posix {
class iopipe_descriptor_impl;
}

namespace ku::process {

namespace detail {

class KU_API iopipe_descriptor_impl_base {
 public:
  iopipe_descriptor_impl_base() = default;
  explicit iopipe_descriptor_impl_base(iopipe_handles const& handles) : handles_(handles) {}

  iopipe_handles handles() const { return handles_; }

  void serialize(std::ostream& os) const;
  // Reads both numbers; on failure throws and leaves the numbers unchanged.
  void parse(std::istream& is);

 private:
  iopipe_handles handles_;
};

}  // namespace detail

class KU_API iopipe_descriptor {
 public:
  using impl_ptr = boost::shared_ptr<sysdep::posix::iopipe_descriptor_impl const>;

  iopipe_descriptor();
  explicit iopipe_descriptor(std::string const& text);
  explicit iopipe_descriptor(char const* text);
  explicit iopipe_descriptor(impl_ptr const& impl);

  impl_ptr const& impl() const { return impl_; }
  iopipe_handles handles() const;

  operator std::string() const;

 private:
  impl_ptr impl_;
};

}  // namespace ku::process

namespace ku::sysdep::posix {

class iopipe_descriptor_impl : public process::detail::iopipe_descriptor_impl_base {
 public:
  using iopipe_descriptor_impl_base::iopipe_descriptor_impl_base;
};

// Reads one descriptor number (-1 for none; leading white space skipped).
// Throws std::runtime_error "parse_file_handle: bad stream" when the stream is
// not good before reading, when no number can be read, or when the number is
// below -1 and so names no descriptor.
KU_API int parse_file_handle(std::istream& is);

}  // namespace ku::sysdep::posix

#endif

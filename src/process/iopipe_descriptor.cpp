#include "ku/process/iopipe_descriptor.hpp"

#include <boost/io/ios_state.hpp>
#include <boost/make_shared.hpp>

#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace ku::sysdep::posix {

int parse_file_handle(std::istream& is) {
  static char const bad_stream[] = "parse_file_handle: bad stream";
  if (!is.good()) throw std::runtime_error(bad_stream);
  int number = -1;
  is >> number;
  // End of file alone is fine: the last number may end the text.
  if (is.fail() || number < -1) throw std::runtime_error(bad_stream);
  return number;
}

}  // namespace ku::sysdep::posix

namespace ku::process {

namespace {

boost::shared_ptr<sysdep::posix::iopipe_descriptor_impl const> parse_descriptor(
    std::string const& text) {
  auto impl = boost::make_shared<sysdep::posix::iopipe_descriptor_impl>();
  std::istringstream is(text);
  impl->parse(is);
  return impl;
}

}  // namespace

// Decimal whatever the stream's base: the text is read back in decimal, so
// descriptors 16 and 17 written in hex ("10 11") would become 10 and 11.
void detail::iopipe_descriptor_impl_base::serialize(std::ostream& os) const {
  boost::io::ios_flags_saver const flags(os);
  os << std::dec << handles_.read_handle() << ' ' << handles_.write_handle();
}

void detail::iopipe_descriptor_impl_base::parse(std::istream& is) {
  int const read = sysdep::posix::parse_file_handle(is);
  int const write = sysdep::posix::parse_file_handle(is);
  handles_ = iopipe_handles(read, write);
}

iopipe_descriptor::iopipe_descriptor()
    : impl_(boost::make_shared<sysdep::posix::iopipe_descriptor_impl>()) {}

iopipe_descriptor::iopipe_descriptor(std::string const& text) : impl_(parse_descriptor(text)) {}

// A null pointer is no text at all: the same error as an empty one.
iopipe_descriptor::iopipe_descriptor(char const* text)
    : impl_(parse_descriptor(text ? std::string(text) : std::string())) {}

iopipe_descriptor::iopipe_descriptor(impl_ptr const& impl)
    : impl_(impl ? impl : boost::make_shared<sysdep::posix::iopipe_descriptor_impl>()) {}

iopipe_handles iopipe_descriptor::handles() const { return impl_->handles(); }

iopipe_descriptor::operator std::string() const {
  std::ostringstream os;
  impl_->serialize(os);
  return os.str();
}

}  // namespace ku::process

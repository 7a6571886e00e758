/*
 * Output stream of 16-bit characters that shares ownership of the buffer it writes to.
 */
#include "ku/io/uostream.hpp"

#include <ku/i18n/facet.hpp>

namespace ku {
namespace io {

uostream::uostream(boost::shared_ptr<ustreambuf> const& buf)
    : std::basic_ostream<unsigned short>(buf.get()), buf_(buf) {
  imbue(i18n::facet::get_global_std_locale());
}

uostream::~uostream() = default;

boost::shared_ptr<ustreambuf> uostream::getbuf() const { return buf_; }

void uostream::setbuf(boost::shared_ptr<ustreambuf> const& b) {
  // rdbuf clears the error state, so setting the same buffer again leaves that state alone.
  if (b.get() == buf_.get()) return;
  buf_ = b;
  rdbuf(b.get());
}

}  // namespace io
}  // namespace ku

// uostream: an output stream of UTF-16 text over a shared stream buffer.
//
//   auto buf = ku::io::make_ustreambuf_adaptor(boost::shared_ptr<std::streambuf>(...), "UTF-8");
//   ku::io::uostream out(buf);
//   out << greeting << std::setw(6) << 42 << std::endl;
//
// The stream keeps its buffer alive through a shared pointer and is imbued
// with ku::i18n::facet::get_global_std_locale(), whose facets for unsigned
// short characters make padding, numbers and std::endl work. Destroying the
// stream does not flush it.
//
// unsigned short is both this stream's character and an integer type, and
// the standard inserters treat it (and a char, which they widen to it) as a
// number: `out << ' '` writes "32". Write text as UTF-16 strings, or single
// characters with put().
#ifndef KU_IO_UOSTREAM_HPP
#define KU_IO_UOSTREAM_HPP

#include "ku/config.hpp"

#include <boost/shared_ptr.hpp>

#include <ostream>
#include <streambuf>

namespace ku {
namespace io {

using ustreambuf = std::basic_streambuf<unsigned short>;

class KU_API uostream : public std::basic_ostream<unsigned short> {
 public:
  explicit uostream(boost::shared_ptr<ustreambuf> const& buf);
  ~uostream() override;

  boost::shared_ptr<ustreambuf> getbuf() const;
  // Another buffer becomes the stream's and its error state is cleared; the
  // stream's own buffer changes nothing.
  void setbuf(boost::shared_ptr<ustreambuf> const& b);

 private:
  boost::shared_ptr<ustreambuf> buf_;
};

}  // namespace io
}  // namespace ku

#endif

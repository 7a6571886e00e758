// ustreambuf_adaptor: a UTF-16 stream buffer that converts what it is given
// into bytes of an encoding and passes them to a byte stream buffer.
//
//   auto file = boost::make_shared<std::filebuf>();
//   file->open("out.txt", std::ios::out);
//   ku::io::uostream out(ku::io::make_ustreambuf_adaptor(file, "UTF-8"));
//
// It keeps no characters of its own: every write is converted and handed on
// at once. A surrogate pair split across two writes comes out whole (the
// converter keeps the first half), and sync() flushes the converter before
// the byte buffer. Each conversion pass goes through a window of at most
// max_window bytes on the stack, so a write of any size allocates nothing
// here; a larger write simply takes several passes.
//
// Failures are reported the stream-buffer way: a short write by the byte
// buffer makes xsputn report 0 (bytes converted before it have been passed
// on), overflow end-of-file, sync -1. Exceptions of the converter and of the
// byte buffer pass through.
#ifndef KU_IO_USTREAMBUF_ADAPTOR_HPP
#define KU_IO_USTREAMBUF_ADAPTOR_HPP

#include "ku/config.hpp"
#include "ku/io/uostream.hpp"
#include <ku/i18n/stream_converter.hpp>

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <streambuf>
#include <string>

namespace ku {
namespace io {

class KU_API ustreambuf_adaptor : public ustreambuf {
 public:
  using converter = i18n::stream_converter<char, unsigned short>;

  // Bytes of one conversion pass: five per character (no encoding needs
  // more), never below 25 nor above max_window.
  static constexpr std::size_t min_window = 25;
  static constexpr std::size_t max_window = 4096;

  // Both must be non-null (std::invalid_argument otherwise).
  ustreambuf_adaptor(boost::shared_ptr<std::streambuf> const& underlying,
                     boost::shared_ptr<converter> const& conv);
  ~ustreambuf_adaptor() override;

 protected:
  int sync() override;
  std::streamsize xsputn(char_type const* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  bool send_to_underlying_buffer(char_type const* s, std::streamsize n);

  // Declared in this order so that the converter is released first.
  boost::shared_ptr<std::streambuf> underlying_;
  boost::shared_ptr<converter> converter_;
};

// An adaptor over `underlying` converting to `encoding` (names as the
// converter knows them; an unknown one throws std::invalid_argument).
// Characters the encoding cannot hold and unpaired surrogates are replaced.
KU_API boost::shared_ptr<ustreambuf_adaptor> make_ustreambuf_adaptor(
    boost::shared_ptr<std::streambuf> const& underlying, std::string const& encoding);

}  // namespace io
}  // namespace ku

#endif

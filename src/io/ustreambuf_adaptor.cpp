/*
 * Takes 16-bit characters, converts them to bytes and passes these to an underlying
 * std::streambuf. Single characters come in through overflow and runs through xsputn; both end in
 * send_to_underlying_buffer, which converts window by window on the stack. sync flushes the
 * converter before the byte buffer.
 */
#include "ku/io/ustreambuf_adaptor.hpp"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <stdexcept>

namespace ku {
namespace io {

ustreambuf_adaptor::ustreambuf_adaptor(boost::shared_ptr<std::streambuf> const& underlying,
                                       boost::shared_ptr<converter> const& conv)
    : underlying_(underlying), converter_(conv) {
  if (!underlying_ || !converter_)
    throw std::invalid_argument("ku::io::ustreambuf_adaptor: null byte buffer or converter");
}

ustreambuf_adaptor::~ustreambuf_adaptor() = default;

int ustreambuf_adaptor::sync() {
  converter_->flush();
  return underlying_->pubsync();
}

std::streamsize ustreambuf_adaptor::xsputn(char_type const* s, std::streamsize n) {
  // The count is all or nothing: a failure returns 0 even if earlier windows already reached the
  // byte buffer.
  return send_to_underlying_buffer(s, n) ? n : 0;
}

ustreambuf_adaptor::int_type ustreambuf_adaptor::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char_type const ch = traits_type::to_char_type(c);
  return send_to_underlying_buffer(&ch, 1) ? c : traits_type::eof();
}

bool ustreambuf_adaptor::send_to_underlying_buffer(char_type const* s, std::streamsize n) {
  if (n < 1) return true;
  // n is capped before the multiplication, so a huge n cannot overflow it; n = 1 asks for 5 bytes,
  // raised to min_window if that is larger.
  std::size_t const wanted = static_cast<std::size_t>(std::min<std::streamsize>(n, max_window)) * 5;
  std::size_t const size = std::clamp(wanted, min_window, max_window);
  char window[max_window];
  char_type const* in = s;
  char_type const* const in_end = s + n;
  for (;;) {
    char* out = window;
    char_type const* const in_before = in;
    int const left = converter_->convert(out, window + size, in, in_end, false);
    std::streamsize const produced = out - window;
    // Written before left is looked at, so the bytes of the final round go out too.
    if (produced > 0 && underlying_->sputn(window, produced) < produced) return false;
    if (left == 0) return true;
    // A converter that neither reads nor writes would loop for ever.
    if (produced == 0 && in == in_before) return false;
  }
}

boost::shared_ptr<ustreambuf_adaptor> make_ustreambuf_adaptor(
    boost::shared_ptr<std::streambuf> const& underlying, std::string const& encoding) {
  boost::shared_ptr<ustreambuf_adaptor::converter> conv(
      new i18n::stream_codecvt_ustring_to_string(encoding, true));
  return boost::make_shared<ustreambuf_adaptor>(underlying, conv);
}

}  // namespace io
}  // namespace ku

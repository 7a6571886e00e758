/*
 * Sends the same 16-bit output to each buffer in a list and reports success only if all of them
 * succeed.
 */
#include "ku/io/ustreambuf_aggregator.hpp"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <stdexcept>

namespace ku {
namespace io {

ustreambuf_aggregator::ustreambuf_aggregator(buffer_list const& buffers) : buffers_(buffers) {
  // An empty list passes: writes to it then succeed and go nowhere.
  if (std::any_of(buffers_.begin(), buffers_.end(), [](auto const& b) { return !b; }))
    throw std::invalid_argument("ku::io::ustreambuf_aggregator: null stream buffer");
}

ustreambuf_aggregator::~ustreambuf_aggregator() = default;

// Each buffer is held by its own copy of the pointer while it is called.
int ustreambuf_aggregator::sync() {
  bool all = true;
  for (boost::shared_ptr<ustreambuf> b : buffers_) all &= b->pubsync() == 0;
  return all ? 0 : -1;
}

std::streamsize ustreambuf_aggregator::xsputn(char_type const* s, std::streamsize n) {
  bool all = true;
  // &= does not short-circuit, so a buffer that comes up short does not keep later ones from their
  // output. With n = 5 and buffers taking 5 and 3, the result is 0 although the first has all 5.
  for (boost::shared_ptr<ustreambuf> b : buffers_) all &= b->sputn(s, n) == n;
  return all ? n : 0;
}

ustreambuf_aggregator::int_type ustreambuf_aggregator::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char_type const ch = traits_type::to_char_type(c);
  bool all = true;
  for (boost::shared_ptr<ustreambuf> b : buffers_)
    all &= !traits_type::eq_int_type(b->sputc(ch), traits_type::eof());
  return all ? c : traits_type::eof();
}

boost::shared_ptr<ustreambuf_aggregator> make_ustreambuf_aggregator(
    ustreambuf_aggregator::buffer_list const& buffers) {
  return boost::make_shared<ustreambuf_aggregator>(buffers);
}

}  // namespace io
}  // namespace ku

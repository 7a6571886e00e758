// ustreambuf_aggregator: a UTF-16 stream buffer that writes the same text to
// several UTF-16 stream buffers (a tee).
//
//   ku::io::uostream both(ku::io::make_ustreambuf_aggregator({to_console, to_file}));
//
// Every write goes to every buffer in order and never stops at a failing
// one; it reports success only when every buffer took everything (an
// aggregator over no buffers always succeeds). It keeps no characters of its
// own.
#ifndef KU_IO_USTREAMBUF_AGGREGATOR_HPP
#define KU_IO_USTREAMBUF_AGGREGATOR_HPP

#include "ku/config.hpp"
#include "ku/io/uostream.hpp"

#include <boost/shared_ptr.hpp>

#include <streambuf>
#include <vector>

namespace ku {
namespace io {

class KU_API ustreambuf_aggregator : public ustreambuf {
 public:
  using buffer_list = std::vector<boost::shared_ptr<ustreambuf>>;

  // No buffer may be null (std::invalid_argument otherwise).
  explicit ustreambuf_aggregator(buffer_list const& buffers);
  ~ustreambuf_aggregator() override;

 protected:
  int sync() override;
  std::streamsize xsputn(char_type const* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  buffer_list buffers_;
};

KU_API boost::shared_ptr<ustreambuf_aggregator> make_ustreambuf_aggregator(
    ustreambuf_aggregator::buffer_list const& buffers);

}  // namespace io
}  // namespace ku

#endif

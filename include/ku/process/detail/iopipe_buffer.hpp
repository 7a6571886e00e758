// The stream buffer of a pipe stream.
//
// One 4096-byte buffer serves both directions, the way a seekable
// Boost.Iostreams stream buffer shares its buffer:
//  - before reading, output still pending is written to the pipe;
//  - on a switch to writing, input read ahead and not consumed is dropped;
//  - every positioning request (seek or tell) reaches the device, whose seek
//    always fails.
// Output is written whole: a short write keeps the rest and writes again, so
// flush and close never leave bytes behind. Transfers of at least a buffer's
// size go straight between the caller's memory and the pipe, to their end. A call that a
// signal interrupted (EINTR) is made again rather than failing the stream.
// Errors of the device reach the stream as exceptions, except in sync, which
// reports them as failure; the destructor writes what is pending and drops
// any error.
#ifndef KU_PROCESS_DETAIL_IOPIPE_BUFFER_HPP
#define KU_PROCESS_DETAIL_IOPIPE_BUFFER_HPP

#include "ku/config.hpp"
#include "ku/process/iopipe_device.hpp"

#include <streambuf>

namespace ku::process::detail {

class KU_API iopipe_buffer : public std::streambuf {
 public:
  static constexpr std::streamsize buffer_size = 4096;
  static constexpr std::streamsize putback_size = 4;

  explicit iopipe_buffer(iopipe_device const& device);
  ~iopipe_buffer() override;

  iopipe_buffer(iopipe_buffer const&) = delete;
  iopipe_buffer& operator=(iopipe_buffer const&) = delete;

 protected:
  int_type underflow() override;
  int_type overflow(int_type c) override;
  int sync() override;
  std::streamsize xsgetn(char_type* s, std::streamsize n) override;
  std::streamsize xsputn(char_type const* s, std::streamsize n) override;
  pos_type seekoff(off_type off, std::ios_base::seekdir way, std::ios_base::openmode) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode) override;

 private:
  char* data() { return storage_ + putback_size; }
  bool writing() const { return pbase() != nullptr; }
  void start_reading();
  void start_writing();
  void write_pending();
  std::streamsize read_some(char* s, std::streamsize n);
  void write_all(char const* s, std::streamsize n);
  void keep_putback(char const* end, std::streamsize available);

  iopipe_device device_;
  char storage_[putback_size + buffer_size];
};

}  // namespace ku::process::detail

#endif

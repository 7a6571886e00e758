/*
 * Buffers a pipe in both directions with one block of storage, which serves either reading or
 * writing at a time. start_reading and start_writing switch between the two: the first sends
 * pending output, the second discards unread input. Large transfers bypass the storage, but only
 * after what is buffered has been dealt with, so bytes keep their order. Device calls interrupted
 * by a signal are repeated; other device errors pass through, except in sync and the destructor.
 */
#include "ku/process/detail/iopipe_buffer.hpp"

#include "ku/process/iopipe_error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ku::process::detail {

namespace {

bool interrupted(iopipe_error const& e) {
  return e.code() == std::error_code(EINTR, std::generic_category());
}

}  // namespace

iopipe_buffer::iopipe_buffer(iopipe_device const& device) : device_(device) {}

// A destructor must not throw, so output that cannot be written here is lost without notice; flush
// first to learn of errors.
iopipe_buffer::~iopipe_buffer() {
  try {
    if (writing()) write_pending();
  } catch (...) {
  }
}

std::streamsize iopipe_buffer::read_some(char* s, std::streamsize n) {
  for (;;) {
    try {
      return device_.read(s, n);
    } catch (iopipe_read_error const& e) {
      if (!interrupted(e)) throw;
    }
  }
}

void iopipe_buffer::write_all(char const* s, std::streamsize n) {
  while (n > 0) {
    // Stays 0 when the write is interrupted, so the next round repeats the same bytes; a short
    // write moves on by what was taken.
    std::streamsize put = 0;
    try {
      put = device_.write(s, n);
    } catch (iopipe_write_error const& e) {
      if (!interrupted(e)) throw;
    }
    s += put;
    n -= put;
  }
}

// Writes the put area out. When the device throws, what was not written stays
// pending, so a later flush can try again.
void iopipe_buffer::write_pending() {
  while (pptr() > pbase()) {
    std::streamsize put = 0;
    try {
      put = device_.write(pbase(), pptr() - pbase());
    } catch (iopipe_write_error const& e) {
      if (!interrupted(e)) throw;
    }
    char* const end = pptr();
    // setp also resets the write position, so pbump restores it. With 10 bytes pending and 4
    // written, pbase moves up by 4 and 6 stay pending.
    setp(pbase() + put, epptr());
    pbump(static_cast<int>(end - pbase()));
  }
  setp(data(), data() + buffer_size);
}

void iopipe_buffer::start_reading() {
  if (!writing()) return;
  write_pending();
  setp(nullptr, nullptr);
}

void iopipe_buffer::start_writing() {
  if (writing()) return;
  setg(nullptr, nullptr, nullptr);  // read-ahead not consumed is dropped
  setp(data(), data() + buffer_size);
}

// Keeps the last bytes before `end` as putback room in front of the data.
void iopipe_buffer::keep_putback(char const* end, std::streamsize available) {
  std::streamsize const keep = std::min(putback_size, available);
  // The source may lie in this same buffer and overlap the target, hence memmove. The storage
  // needs putback_size bytes of room in front of data().
  std::memmove(data() - keep, end - keep, static_cast<std::size_t>(keep));
  setg(data() - keep, data(), data());
}

iopipe_buffer::int_type iopipe_buffer::underflow() {
  start_reading();
  if (gptr() != nullptr && gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (gptr() != nullptr)
    keep_putback(gptr(), gptr() - eback());
  else
    setg(data(), data(), data());
  std::streamsize const got = read_some(data(), buffer_size);
  // At end of file the get area stays empty but keeps its putback bytes, so the last characters
  // can still be put back.
  if (got <= 0) return traits_type::eof();
  setg(eback(), data(), data() + got);
  return traits_type::to_int_type(*gptr());
}

iopipe_buffer::int_type iopipe_buffer::overflow(int_type c) {
  start_writing();
  if (pptr() == epptr()) write_pending();
  // Called with eof there is no character to store; not_eof turns it into a value that does not
  // read as failure.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int iopipe_buffer::sync() {
  if (!writing()) return 0;
  try {
    write_pending();
  } catch (...) {
    // The stream turns -1 into badbit; the unwritten bytes stay pending.
    return -1;
  }
  return 0;
}

std::streamsize iopipe_buffer::xsgetn(char_type* s, std::streamsize n) {
  std::streamsize const buffered = gptr() != nullptr ? egptr() - gptr() : 0;
  // Reads straight into s only if at least a full buffer is still wanted beyond what is already
  // buffered.
  if (n - buffered < buffer_size) return std::streambuf::xsgetn(s, n);

  std::copy(gptr(), gptr() + buffered, s);
  if (buffered > 0) gbump(static_cast<int>(buffered));
  start_reading();
  std::streamsize done = buffered;
  while (done < n) {
    std::streamsize const got = read_some(s + done, n - done);
    if (got <= 0) break;
    done += got;
  }
  // The last bytes went directly to the caller, so they are copied back from s to keep unget
  // working.
  if (done > 0) keep_putback(s + done, done);
  return done;
}

std::streamsize iopipe_buffer::xsputn(char_type const* s, std::streamsize n) {
  if (n < buffer_size) return std::streambuf::xsputn(s, n);
  start_writing();
  // Older pending bytes must go out before the new ones.
  write_pending();
  write_all(s, n);
  return n;
}

iopipe_buffer::pos_type iopipe_buffer::seekoff(off_type off, std::ios_base::seekdir way,
                                               std::ios_base::openmode) {
  return device_.seek(off, way);
}

iopipe_buffer::pos_type iopipe_buffer::seekpos(pos_type pos, std::ios_base::openmode) {
  return device_.seek(off_type(pos), std::ios_base::beg);
}

}  // namespace ku::process::detail

// The assertion routine: one line on standard error, then abort.
//
// Safety: called on the fatal path, possibly with the heap broken or a lock
// of the allocator held, so it allocates nothing and calls only
// async-signal-safe functions (writev, abort).
#include <ku_platform/assert_rtn.h>

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

iovec piece(char const* text) {
  if (text == nullptr) text = "<unknown>";
  return {const_cast<char*>(text), std::strlen(text)};
}

// Decimal form of value, written backwards into the end of buf.
char const* decimal(int value, char* buf, std::size_t size) {
  char* p = buf + size;
  *--p = '\0';
  unsigned long magnitude =
      value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  return p;
}

void write_all(iovec* iov, int count) {
  while (count > 0) {
    ssize_t written = writev(STDERR_FILENO, iov, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    while (count > 0 && static_cast<std::size_t>(written) >= iov->iov_len) {
      written -= static_cast<ssize_t>(iov->iov_len);
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + written;
      iov->iov_len -= static_cast<std::size_t>(written);
    }
  }
}

}  // namespace

extern "C" void __assert_rtn(const char* function, const char* file, int line, const char* text) {
  char number[16];
  iovec line_pieces[] = {
      piece("Assertion failed: ("),
      piece(text),
      piece("), function "),
      piece(function),
      piece(", file "),
      piece(file),
      piece(", line "),
      piece(decimal(line, number, sizeof number)),
      piece(".\n"),
  };
  write_all(line_pieces, static_cast<int>(sizeof line_pieces / sizeof line_pieces[0]));
  std::abort();
}

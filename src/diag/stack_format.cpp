// Writing stack traces: the stack-format word and the three line formats.
//
// Every line format sets the alignment, base and fill it needs itself, so a
// caller's std::left, std::showbase or std::oct cannot bend the lines, and
// gives the caller's flags and fill back afterwards. Only the case of the
// hexadecimal digits follows the caller's stream (std::uppercase).
#include "ku/diag/stacktrace.hpp"

#include <boost/thread/once.hpp>

#include <dlfcn.h>

#include <algorithm>
#include <iomanip>
#include <ostream>

namespace ku {
namespace diag {
namespace {

enum stack_format : long { format_symbolic = 0, format_numeric = 1, format_raw = 2 };

boost::once_flag stack_format_once = BOOST_ONCE_INIT;
int stack_format_word;

void stack_format_index_init() { stack_format_word = std::ios_base::xalloc(); }

std::ostream& mark(std::ostream& os, stack_format format) {
  os.iword(detail::stack_format_index()) = format;
  return os;
}

// Saves the caller's flags and fill, then clears what would bend the lines.
class line_state {
 public:
  explicit line_state(std::ostream& os) : os_(os), flags_(os.flags()), fill_(os.fill()) {
    os.flags((flags_ & std::ios_base::uppercase) | std::ios_base::right);
    os.width(0);
  }
  line_state(line_state const&) = delete;
  line_state& operator=(line_state const&) = delete;
  ~line_state() {
    os_.flags(flags_);
    os_.fill(fill_);
  }

 private:
  std::ostream& os_;
  std::ios_base::fmtflags flags_;
  char fill_;
};

void write_prefix(std::ostream& os, unsigned long line, void const* address) {
  os << '[' << std::dec << std::setfill(' ') << std::setw(3) << line << "] 0x" << std::hex
     << std::setfill('0') << std::setw(16) << reinterpret_cast<unsigned long>(address);
}

void write_symbolic_place(std::ostream& os, void const* address) {
  Dl_info info;
  if (dladdr(address, &info) == 0) return;
  auto const at = reinterpret_cast<unsigned long>(address);
  if (info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
    os << ' ' << std::setfill(' ') << std::setw(50) << info.dli_fname << '+' << std::dec
       << std::setfill('0') << std::setw(8) << at - reinterpret_cast<unsigned long>(info.dli_fbase);
  }
  if (info.dli_sname != nullptr) {
    os << ' ' << info.dli_sname << '+' << std::dec << std::setfill('0') << std::setw(6)
       << at - reinterpret_cast<unsigned long>(info.dli_saddr);
  }
}

}  // namespace

int detail::stack_format_index() {
  boost::call_once(stack_format_once, &stack_format_index_init);
  return stack_format_word;
}

std::ostream& symbolic(std::ostream& os) { return mark(os, format_symbolic); }
std::ostream& numeric(std::ostream& os) { return mark(os, format_numeric); }
std::ostream& raw(std::ostream& os) { return mark(os, format_raw); }

std::ostream& stacktrace_base::format(std::ostream& os, void const* start) const {
  int const index = detail::stack_format_index();
  frame const* first = start == nullptr ? begin() : std::find(begin(), end(), start);
  if (!os || first == end()) return os;
  long const word = os.iword(index);
  if (word == format_raw) {
    for (frame const* f = first; f != end(); ++f) os << *f << '\n';
    return os;
  }
  if (word != format_numeric && word != format_symbolic) return os;
  line_state const saved(os);
  unsigned long line = 0;
  for (frame const* f = first; f != end(); ++f, ++line) {
    write_prefix(os, line, *f);
    if (word == format_symbolic) write_symbolic_place(os, *f);
    os << '\n';
  }
  return os;
}

}  // namespace diag
}  // namespace ku

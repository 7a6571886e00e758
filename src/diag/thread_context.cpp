// Register contexts and their dump.
#include "ku/diag/thread_context.hpp"

#include "ku/diag/stacktrace.hpp"

#include <cstring>
#include <iomanip>
#include <ostream>

namespace ku {
namespace diag {
namespace osx {
namespace {

using ku_platform::dump_register;

struct dump_item {
  char const* name;
  dump_register reg;
};

// The dump's rows; an empty row is a blank line.
struct dump_row {
  dump_item items[3];
  int count;
};

constexpr dump_row dump_rows[] = {
    {{{"RAX", dump_register::rax}, {"RBX", dump_register::rbx}}, 2},
    {{{"RCX", dump_register::rcx}, {"RDX", dump_register::rdx}}, 2},
    {{{"RSP", dump_register::rsp}, {"RBP", dump_register::rbp}}, 2},
    {{{"RSI", dump_register::rsi}, {"RDI", dump_register::rdi}}, 2},
    {{}, 0},
    {{{"R8", dump_register::r8}, {"R9", dump_register::r9}}, 2},
    {{{"R10", dump_register::r10}, {"R11", dump_register::r11}}, 2},
    {{{"R12", dump_register::r12}, {"R13", dump_register::r13}}, 2},
    {{{"R14", dump_register::r14}, {"R15", dump_register::r15}}, 2},
    {{}, 0},
    {{{"RIP", dump_register::rip}, {"RFL", dump_register::rfl}}, 2},
    {{}, 0},
    {{{"CS", dump_register::cs}, {"FS", dump_register::fs}, {"GS", dump_register::gs}}, 3},
};

// One item; the name is padded with the caller's fill, and the stream is
// left in decimal with a blank fill. Alignment and base prefix are forced
// for the item so a caller's std::left or std::showbase cannot bend it.
void write_item(std::ostream& os, char const* name, std::uint64_t value) {
  std::ios_base::fmtflags const kept =
      os.flags() & (std::ios_base::adjustfield | std::ios_base::showbase);
  os.unsetf(std::ios_base::adjustfield | std::ios_base::showbase);
  os.setf(std::ios_base::right);
  os << ' ' << std::setw(4) << name << " = " << std::hex << std::setfill('0') << std::setw(16)
     << value << std::dec << std::setfill(' ');
  os.setf(kept, std::ios_base::adjustfield | std::ios_base::showbase);
}

}  // namespace

bool context_base::set_data(native_ucontext const* uc) noexcept {
  return ku_platform::image_from_ucontext(image_, uc);
}

bool context_base::capture_data() noexcept { return ku_platform::capture_image(image_); }

bool context_base::compare_data(context_base const& other) const noexcept {
  return std::memcmp(&image_, &other.image_, sizeof image_) == 0;
}

std::ostream& context_base::format_data(std::ostream& os) const {
  for (dump_row const& row : dump_rows) {
    for (int i = 0; i < row.count; ++i)
      write_item(os, row.items[i].name, ku_platform::register_value(image_, row.items[i].reg));
    os << std::endl;
  }
  return os;
}

}  // namespace osx

std::ostream& thread_context::format(std::ostream& os) const {
  if (!valid_) return os << "(empty)\n";
  return format_data(os);
}

void stacktrace_base::capture(thread_context const& ctx, unsigned long) {
  if (!ctx) throw bad_thread_context("cannot capture stack for empty thread context");
  capture(0);
}

}  // namespace diag
}  // namespace ku

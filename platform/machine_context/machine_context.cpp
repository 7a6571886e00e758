// Linux x86-64 machine context.
//
// glibc's getcontext writes only the registers a function call preserves
// plus RSP, RIP, the argument registers and the x87/SSE control words; RAX,
// R10, R11, the flags, the segment word and most of the floating-point area
// keep whatever the memory held. Capturing therefore starts from a zeroed
// ucontext, which makes those registers read as zero and keeps the image
// deterministic.
#include <ku_platform/machine_context.hpp>

#include <cstring>

namespace ku_platform {

bool image_from_ucontext(machine_image& out, native_ucontext const* uc) noexcept {
  if (uc == nullptr) return false;
  std::memcpy(out.gregs, uc->uc_mcontext.gregs, sizeof out.gregs);
  if (uc->uc_mcontext.fpregs != nullptr)
    std::memcpy(&out.fp, uc->uc_mcontext.fpregs, sizeof out.fp);
  else
    std::memset(&out.fp, 0, sizeof out.fp);
  return true;
}

bool capture_image(machine_image& out) noexcept {
  native_ucontext uc;
  std::memset(&uc, 0, sizeof uc);
  if (getcontext(&uc) != 0) return false;
  return image_from_ucontext(out, &uc);
}

std::uint64_t register_value(machine_image const& image, dump_register reg) noexcept {
  auto const slot = [&](int index) { return static_cast<std::uint64_t>(image.gregs[index]); };
  std::uint64_t const segments = slot(REG_CSGSFS);  // CS, GS, FS, SS in 16-bit fields
  switch (reg) {
    case dump_register::rax: return slot(REG_RAX);
    case dump_register::rbx: return slot(REG_RBX);
    case dump_register::rcx: return slot(REG_RCX);
    case dump_register::rdx: return slot(REG_RDX);
    case dump_register::rdi: return slot(REG_RDI);
    case dump_register::rsi: return slot(REG_RSI);
    case dump_register::rbp: return slot(REG_RBP);
    case dump_register::rsp: return slot(REG_RSP);
    case dump_register::r8: return slot(REG_R8);
    case dump_register::r9: return slot(REG_R9);
    case dump_register::r10: return slot(REG_R10);
    case dump_register::r11: return slot(REG_R11);
    case dump_register::r12: return slot(REG_R12);
    case dump_register::r13: return slot(REG_R13);
    case dump_register::r14: return slot(REG_R14);
    case dump_register::r15: return slot(REG_R15);
    case dump_register::rip: return slot(REG_RIP);
    case dump_register::rfl: return slot(REG_EFL);
    case dump_register::cs: return segments & 0xffff;
    case dump_register::gs: return (segments >> 16) & 0xffff;
    case dump_register::fs: return (segments >> 32) & 0xffff;
  }
  return 0;
}

}  // namespace ku_platform

// The machine context of a thread, as the register dump reads it.
//
// The library's thread contexts keep a copy of the processor state either
// from a fault (the ucontext a signal handler receives) or captured on the
// spot. This layer owns everything that depends on the host's ucontext:
// Linux x86-64 here. The copy is a pointer-free image (general registers and
// the floating-point area copied out of wherever the ucontext points), so two
// images compare equal exactly when the state they hold is equal, and a copy
// never dangles into a signal frame.
//
// Safety: nothing here allocates; filling an image from a ucontext is
// async-signal-safe.
#ifndef KU_PLATFORM_MACHINE_CONTEXT_HPP
#define KU_PLATFORM_MACHINE_CONTEXT_HPP

#include <ucontext.h>

#include <cstdint>

#define KU_MACHCTX_API __attribute__((visibility("default")))

namespace ku_platform {

// What a signal handler receives as its third argument.
using native_ucontext = ::ucontext_t;

struct machine_image {
  greg_t gregs[NGREG];
  _libc_fpstate fp;
};

// The registers of the dump.
enum class dump_register {
  rax,
  rbx,
  rcx,
  rdx,
  rdi,
  rsi,
  rbp,
  rsp,
  r8,
  r9,
  r10,
  r11,
  r12,
  r13,
  r14,
  r15,
  rip,
  rfl,
  cs,
  fs,
  gs
};

// Copies the state held by uc into out; false (out untouched) for a null uc.
KU_MACHCTX_API bool image_from_ucontext(machine_image& out, native_ucontext const* uc) noexcept;

// Captures the calling thread's registers into out; false (out untouched)
// when the host refuses. Registers the host does not save read as zero.
KU_MACHCTX_API bool capture_image(machine_image& out) noexcept;

// The value of one register held in image.
KU_MACHCTX_API std::uint64_t register_value(machine_image const& image, dump_register reg) noexcept;

}  // namespace ku_platform

#endif

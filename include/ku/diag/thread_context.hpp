// The processor registers of a thread, for diagnostics.
//
// A thread_context holds either the registers of a fault (the ucontext a
// signal handler receives) or those of the calling thread, captured on the
// spot; a default-constructed one is empty and tests false. The fatal-error
// report prints it as a fixed 13-line register dump:
//
//     RAX = 0000000000000000  RBX = 00007ffd033d4648
//     ...
//      CS = 0000000000000033   FS = 0000000000000000   GS = 0000000000000000
//
// Everything here is a plain value without heap parts: a signal handler may
// fill, copy and compare contexts.
#ifndef KU_DIAG_THREAD_CONTEXT_HPP
#define KU_DIAG_THREAD_CONTEXT_HPP

#include "ku/config.hpp"
#include <ku_platform/machine_context.hpp>

#include <iosfwd>
#include <stdexcept>

namespace ku {
namespace diag {
namespace osx {

// The machine context of a thread as a pointer-free byte image, so that
// compare_data is a real comparison of the register state.
class KU_API context_base {
 public:
  using native_ucontext = ku_platform::native_ucontext;

  context_base() noexcept : image_{} {}

  // Copies the machine state that uc holds. A null uc is refused (false) and
  // leaves the object unchanged.
  bool set_data(native_ucontext const* uc) noexcept;
  // Captures the calling thread's registers; false (object unchanged) when
  // the host refuses.
  bool capture_data() noexcept;
  // True when both images are equal byte for byte.
  bool compare_data(context_base const& other) const noexcept;
  // Writes the 13-line register dump; leaves the stream in decimal with a
  // blank fill.
  std::ostream& format_data(std::ostream& os) const;

 private:
  ku_platform::machine_image image_;
};

}  // namespace osx

class KU_API thread_context : public osx::context_base {
 public:
  using unspecified_bool_type = void (thread_context::*)() const;

  thread_context() noexcept = default;
  // The registers of a fault; valid when uc is not null.
  explicit thread_context(native_ucontext const* uc) noexcept : valid_(set_data(uc)) {}

  // Refills from a fault's ucontext or from the calling thread; the context
  // is valid exactly when the fill succeeded.
  bool fill(native_ucontext const* uc) noexcept { return valid_ = set_data(uc); }
  bool fill_captured() noexcept { return valid_ = capture_data(); }

  void unspecified_bool() const noexcept {}
  operator unspecified_bool_type() const noexcept {
    return valid_ ? &thread_context::unspecified_bool : nullptr;
  }

  // "(empty)\n" for an empty context, else the register dump.
  std::ostream& format(std::ostream& os) const;

 private:
  bool valid_ = false;
};

class KU_API bad_thread_context : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace diag
}  // namespace ku

#endif

// Stack traces: fixed arrays of return addresses held inside the object.
//
// A basic_stacktrace<N> keeps up to N return addresses of a thread, frame 0
// innermost, in its own storage, so capturing, copying, comparing and
// exchanging traces never touch the heap. That makes traces usable inside
// allocation hooks, signal handlers and on the fatal-error path, and lets
// them serve as keys of ordered containers.
//
//   ku::diag::basic_stacktrace<48> here;           // the calling thread's stack
//   std::cout << ku::diag::numeric;
//   here.format(std::cout, nullptr);               // "[  0] 0x00007f..."
//
// A trace prints one frame a line in the format its stream was marked with:
// symbolic (the default: image and nearest exported symbol, as the dynamic
// linker names them), numeric (index and address) or raw (the stream's own
// pointer form).
#ifndef KU_DIAG_STACKTRACE_HPP
#define KU_DIAG_STACKTRACE_HPP

#include "ku/config.hpp"

#include <cstddef>
#include <iosfwd>

namespace ku {
namespace diag {

class thread_context;

// The capacity-independent part of every trace. Its frame slots follow it
// inside the derived object.
class KU_API stacktrace_base {
 public:
  using frame = void const*;

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return static_cast<std::size_t>(end_ - begin()); }
  bool empty() const noexcept { return size() == 0; }
  frame const* begin() const noexcept { return slots(); }
  frame const* end() const noexcept { return end_; }
  frame operator[](std::size_t i) const noexcept { return slots()[i]; }

  // Replaces the frames by the calling thread's return addresses, frame 0
  // inside this function, at most capacity() of them. Never allocates, not
  // even on the first call in a process. The argument is unused (pass 0).
  void capture(unsigned long) noexcept;
  // As capture(0) for a valid ctx (the calling thread is walked, not the
  // stack ctx describes); throws bad_thread_context for an empty one.
  void capture(thread_context const& ctx, unsigned long);

  // Innermost frames: with n at most the smaller size, frames 0..n-1 agree;
  // with a larger n, the traces are equal.
  bool compare_top_n(unsigned long n, stacktrace_base const& other) const noexcept;
  bool compare_top(stacktrace_base const& other) const noexcept;
  // Outermost frames, counted from each trace's end; larger n as above.
  bool compare_bottom_n(unsigned long n, stacktrace_base const& other) const noexcept;
  bool compare_bottom(stacktrace_base const& other) const noexcept;

  // Writes one line a frame, from the frame equal to start (frame 0 when
  // start is null; nothing when no frame equals it), in the format os is
  // marked with. The stream's flags and fill are left as they were.
  std::ostream& format(std::ostream& os, void const* start) const;

  // Exchanges the frames of two traces of any capacities; frames beyond the
  // smaller capacity are dropped.
  friend KU_API void swap(stacktrace_base& a, stacktrace_base& b) noexcept;

 protected:
  explicit stacktrace_base(std::size_t capacity) noexcept : capacity_(capacity), end_(slots()) {}
  stacktrace_base(stacktrace_base const&) = delete;
  stacktrace_base& operator=(stacktrace_base const&) = delete;
  ~stacktrace_base() = default;

  // Copies the first min(count, capacity()) of frames, capturing nothing.
  void assign(frame const* frames, std::size_t count) noexcept;

 private:
  frame* slots() noexcept { return reinterpret_cast<frame*>(this + 1); }
  frame const* slots() const noexcept { return reinterpret_cast<frame const*>(this + 1); }

  std::size_t capacity_;
  frame* end_;
};

KU_API void swap(stacktrace_base& a, stacktrace_base& b) noexcept;

// Lexicographic by frame address, frame 0 first; a proper prefix is less.
KU_API bool operator<(stacktrace_base const& a, stacktrace_base const& b) noexcept;

template <std::size_t N>
class basic_stacktrace : public stacktrace_base {
 public:
  // The constructing thread's stack.
  basic_stacktrace() noexcept : stacktrace_base(checked_capacity()) { capture(0); }
  // The first min(count, N) of the given return addresses; captures nothing.
  basic_stacktrace(void const* const* frames, std::size_t count) noexcept
      : stacktrace_base(checked_capacity()) {
    assign(frames, count);
  }
  basic_stacktrace(basic_stacktrace const& other) noexcept : stacktrace_base(checked_capacity()) {
    assign(other.begin(), other.size());
  }
  basic_stacktrace& operator=(basic_stacktrace const& other) noexcept {
    basic_stacktrace copy(other);
    swap(*this, copy);
    return *this;
  }

 private:
  static constexpr std::size_t checked_capacity() noexcept {
    static_assert(N > 0, "a trace needs at least one slot");
    static_assert(sizeof(basic_stacktrace) == sizeof(stacktrace_base) + N * sizeof(frame),
                  "the slots must directly follow the base");
    return N;
  }

  frame slots_[N];
};

// Stream manipulators selecting the format of traces written to the stream.
KU_API std::ostream& symbolic(std::ostream& os);
KU_API std::ostream& numeric(std::ostream& os);
KU_API std::ostream& raw(std::ostream& os);

// Symbols come from the dynamic linker on demand: nothing to load.
KU_API bool load_symbols();
KU_API void symbols_need_update();

namespace detail {
// The std::ios_base::iword index of the stack-format word (0 symbolic,
// 1 numeric, 2 raw; other values print nothing).
KU_API int stack_format_index();
}  // namespace detail

}  // namespace diag
}  // namespace ku

#endif

// Capturing, comparing and exchanging stack traces.
//
// Capture walks the stack with the unwinder's _Unwind_Backtrace directly.
// glibc's backtrace() would do the same walk, but its first call loads the
// unwinder with dlopen and so allocates; a trace taken inside an allocation
// hook or on the fatal-error path must not. The unwinder itself finds the
// unwind tables through the dynamic linker's object lookup and allocates
// nothing.
#include "ku/diag/stacktrace.hpp"

#include <unwind.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace ku {
namespace diag {
namespace {

struct stack_walk {
  void const** next;
  void const** limit;
};

// One frame a call; the capacity bounds the walk even where an unwinder
// would not stop by itself.
_Unwind_Reason_Code record_frame(_Unwind_Context* context, void* arg) {
  auto* walk = static_cast<stack_walk*>(arg);
  if (walk->next == walk->limit) return _URC_END_OF_STACK;
  *walk->next++ = reinterpret_cast<void const*>(_Unwind_GetIP(context));
  return _URC_NO_REASON;
}

bool equal_frames(void const* const* a, void const* const* b, std::size_t n) {
  return std::equal(a, a + n, b);
}

}  // namespace

__attribute__((noinline)) void stacktrace_base::capture(unsigned long) noexcept {
  // The first frame the unwinder reports is this function's own.
  stack_walk walk{slots(), slots() + capacity_};
  _Unwind_Backtrace(&record_frame, &walk);
  // The outermost frame of a thread may carry a null return address.
  if (walk.next != slots() && walk.next[-1] == nullptr) --walk.next;
  end_ = walk.next;
}

void stacktrace_base::assign(frame const* frames, std::size_t count) noexcept {
  count = std::min(count, capacity_);
  end_ = std::copy(frames, frames + count, slots());
}

bool stacktrace_base::compare_top_n(unsigned long n, stacktrace_base const& other) const noexcept {
  std::size_t const common = std::min(size(), other.size());
  if (n <= common) return equal_frames(begin(), other.begin(), n);
  return size() == other.size() && equal_frames(begin(), other.begin(), size());
}

bool stacktrace_base::compare_top(stacktrace_base const& other) const noexcept {
  return compare_top_n(std::min(size(), other.size()), other);
}

bool stacktrace_base::compare_bottom_n(unsigned long n,
                                       stacktrace_base const& other) const noexcept {
  std::size_t const common = std::min(size(), other.size());
  if (n <= common) return equal_frames(end() - n, other.end() - n, n);
  return size() == other.size() && equal_frames(begin(), other.begin(), size());
}

bool stacktrace_base::compare_bottom(stacktrace_base const& other) const noexcept {
  return compare_bottom_n(std::min(size(), other.size()), other);
}

void swap(stacktrace_base& a, stacktrace_base& b) noexcept {
  std::size_t const a_size = a.size();
  std::size_t const b_size = b.size();
  std::size_t const count = std::min(std::max(a_size, b_size), std::min(a.capacity_, b.capacity_));
  stacktrace_base::frame* const a_slots = a.slots();
  stacktrace_base::frame* const b_slots = b.slots();
  // Only slots that hold a frame are read; the other side's slot is a copy.
  for (std::size_t i = 0; i < count; ++i) {
    if (i < a_size && i < b_size)
      std::swap(a_slots[i], b_slots[i]);
    else if (i < a_size)
      b_slots[i] = a_slots[i];
    else
      a_slots[i] = b_slots[i];
  }
  a.end_ = a_slots + std::min(count, b_size);
  b.end_ = b_slots + std::min(count, a_size);
}

bool operator<(stacktrace_base const& a, stacktrace_base const& b) noexcept {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(), [](void const* x, void const* y) {
        return reinterpret_cast<std::uintptr_t>(x) < reinterpret_cast<std::uintptr_t>(y);
      });
}

bool load_symbols() { return true; }

void symbols_need_update() {}

}  // namespace diag
}  // namespace ku

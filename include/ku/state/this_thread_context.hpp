// The current thread context of a thread.
//
// Constructing a this_thread_context makes a thread context current for the
// calling thread; get() then reaches it from anywhere on that thread. A
// thread has at most one current context and a context is current for at
// most one thread. The context stops being current when the
// this_thread_context is destroyed (or reset() runs) on that thread, or when
// the thread ends.
//
//   auto tc = session->create_child_context();
//   ku::state::this_thread_context current(*tc);
//   ...
//   ku::state::this_thread_context::get().lookup(per_thread_key);
//
// Errors come through ku::except::MakeException.
#ifndef KU_STATE_THIS_THREAD_CONTEXT_HPP
#define KU_STATE_THIS_THREAD_CONTEXT_HPP

#include "ku/config.hpp"
#include "ku/state/contexts.hpp"
#include "ku/state/errors.hpp"

namespace ku {
namespace state {

namespace detail {
// The calling thread's current context, read inline by get(): it is called on
// hot paths, where even a call into the library costs more than the read.
// Written only by the library, on the thread it belongs to.
extern KU_API __thread thread_context* current_thread_context;
[[noreturn]] KU_API void throw_no_current_thread_context();

// The registry of current contexts, under this_thread_context. Each checks
// its invariants and ends the process when one is broken.
// Makes tc current for the calling thread (the constructor).
KU_API void register_current(thread_context* tc);
// Takes tc, current for the calling thread, out of the registry (the slot's
// cleanup, on reset and at thread exit).
KU_API void unregister_current(thread_context* tc);
// Whether tc is current for some thread.
KU_API bool is_registered(thread_context const* tc);
}  // namespace detail

class KU_API this_thread_context {
 public:
  // Throws has_current_thread_context when the calling thread already has
  // one, another_threads_context when tc is current for another thread; in
  // both cases nothing changes.
  explicit this_thread_context(thread_context& tc);
  // Clears the calling thread's current context (meant to run on the thread
  // that made this object).
  ~this_thread_context();
  this_thread_context(this_thread_context const&) = delete;
  this_thread_context& operator=(this_thread_context const&) = delete;

  // Throws no_current_thread_context when the calling thread has none.
  static thread_context& get() {
    if (thread_context* tc = detail::current_thread_context) return *tc;
    detail::throw_no_current_thread_context();
  }
  // Clears the calling thread's current context, if any.
  static void reset();
  static bool is_current_for_any_thread(thread_context const& tc);
};

}  // namespace state
}  // namespace ku

#endif

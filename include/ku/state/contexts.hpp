// Process, session and thread contexts: where state instances live.
//
// One process context (process_context::instance(), or roots a caller makes)
// holds PROCESS instances; session contexts made from it hold SESSION
// instances; thread contexts made from a session hold THREAD instances.
// lookup(key) returns the key's instance, creating it on the first request
// after its dependencies; a context passes keys of a shallower scope to its
// parent and refuses deeper ones. erase removes a key's instances from every
// context of a root, and refuses while any instance depends on the key.
//
//   auto session = ku::state::process_context::instance().create_child_context();
//   auto thread = session->create_child_context();
//   auto* cache = static_cast<page_cache*>(thread->lookup(page_cache_key));
//
// Thread safety: every member may be called from any thread. A creator runs
// with its context locked, so a creator of a process or session context must
// not look keys up in that context (its dependencies arrive as arguments);
// a thread context's creators may. No creator may look keys up in a deeper
// context (contexts are locked deeper first), and neither creators nor
// deleters may call erase. erase
// frees instances that other threads may still hold as raw pointers from
// lookup: call it only when nobody uses them.
//
// Lifetime: a context must outlive the contexts made from it, and a thread
// context must not be destroyed while it is current for a thread (both end
// the process). Destroying a context destroys its instances newest first.
#ifndef KU_STATE_CONTEXTS_HPP
#define KU_STATE_CONTEXTS_HPP

#include "ku/config.hpp"
#include "ku/state/errors.hpp"
#include "ku/state/key.hpp"
#include "ku/state/scope.hpp"

#include <cstddef>
#include <iosfwd>
#include <memory>

namespace ku {
namespace state {
class process_context;
class session_context;
class thread_context;

namespace detail {
template <scope S>
class context;

// True while this thread runs a creator of one of `root`'s instances (or
// resolves its dependencies): `root` is then locked by this thread, so a
// look-up here of a key it does not hold yet would wait for itself.
bool creating_on_this_thread(process_context const& root) noexcept;
}  // namespace detail

class KU_API process_context {
 public:
  // A root of one's own; process_context::instance() is the process-wide one.
  process_context();
  ~process_context();
  process_context(process_context const&) = delete;
  process_context& operator=(process_context const&) = delete;

  // The process-wide root: built on first call, never destroyed.
  static process_context& instance();

  // The instance of a PROCESS key, never nullptr. Throws std::invalid_argument
  // for a deeper key, create_function_error when a creator returns nullptr,
  // and whatever a creator throws.
  void* lookup(key const& k);

  // Removes k's instances from this root and all contexts below it and
  // returns how many were removed. Throws erase_error, removing nothing,
  // while any instance depends on k; rethrows the first exception a deleter
  // threw, after every removed instance is gone.
  std::size_t erase(key const& k);

  std::unique_ptr<session_context> create_child_context();

  // ADDRESS, SCOPE, PARENT CONTEXT ADDRESS, NUMBER OF CHILDREN and NUMBER OF
  // STATE INSTANCES, one label line each.
  std::ostream& format(std::ostream& out) const;

 private:
  friend bool detail::creating_on_this_thread(process_context const& root) noexcept;

  std::unique_ptr<detail::context<PROCESS>> context_;
};

class KU_API session_context {
 public:
  explicit session_context(std::unique_ptr<detail::context<SESSION>> context);
  ~session_context();
  session_context(session_context const&) = delete;
  session_context& operator=(session_context const&) = delete;

  // SESSION keys here, PROCESS keys through the root; THREAD keys throw
  // std::invalid_argument.
  void* lookup(key const& k);

  std::unique_ptr<thread_context> create_child_context();

  std::ostream& format(std::ostream& out) const;

 private:
  std::unique_ptr<detail::context<SESSION>> context_;
};

class KU_API thread_context {
 public:
  explicit thread_context(std::unique_ptr<detail::context<THREAD>> context);
  // Fatal while this context is current for some thread.
  ~thread_context();
  thread_context(thread_context const&) = delete;
  thread_context& operator=(thread_context const&) = delete;

  // THREAD keys here, shallower keys through the session and the root.
  void* lookup(key const& k);

  std::ostream& format(std::ostream& out) const;

 private:
  std::unique_ptr<detail::context<THREAD>> context_;
};

}  // namespace state
}  // namespace ku

#endif

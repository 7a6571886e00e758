/*
 * Wraps each scope's context in a public handle that owns it and forwards to it. Handles are made
 * downwards, process to session to thread, while a look-up of a shallower key climbs the other
 * way. Child handles must be destroyed before their parent, whose context otherwise ends in a
 * fatal error.
 */
#include "ku/state/contexts.hpp"

#include "ku/state/this_thread_context.hpp"
#include "ku/util/detail/once_storage.hpp"
#include "state/context.hpp"

namespace ku {
namespace state {

template class detail::context<PROCESS>;
template class detail::context<SESSION>;
template class detail::context<THREAD>;

process_context::process_context()
    : context_(std::make_unique<detail::context<PROCESS>>(nullptr)) {}

process_context::~process_context() = default;

namespace {
// Never destroyed: process instances live until the process ends and their
// deleters do not run at exit. A construction that throws is retried by the
// next caller.
KU_CONSTINIT util::detail::once_storage<process_context> process_root;
}  // namespace

process_context& process_context::instance() { return process_root.get(); }

void* process_context::lookup(key const& k) { return context_->lookup(k); }

// Throws erase_error, removing nothing, while an instance still depends on the key. Otherwise adds
// up the removals of all contexts of the key's scope: three sessions giving one each return 3.
std::size_t process_context::erase(key const& k) { return context_->erase(k); }

// The new context is already in the parent's list when the handle is allocated; if that allocation
// throws, the context's destructor takes it out again.
std::unique_ptr<session_context> process_context::create_child_context() {
  return std::make_unique<session_context>(context_->create_child());
}

std::ostream& process_context::format(std::ostream& out) const { return context_->format(out); }

bool detail::creating_on_this_thread(process_context const& root) noexcept {
  return root.context_->creating_on_this_thread();
}

session_context::session_context(std::unique_ptr<detail::context<SESSION>> context)
    : context_(std::move(context)) {}

session_context::~session_context() = default;

void* session_context::lookup(key const& k) { return context_->lookup(k); }

std::unique_ptr<thread_context> session_context::create_child_context() {
  return std::make_unique<thread_context>(context_->create_child());
}

std::ostream& session_context::format(std::ostream& out) const { return context_->format(out); }

thread_context::thread_context(std::unique_ptr<detail::context<THREAD>> context)
    : context_(std::move(context)) {}

// This body runs before context_ is destroyed, so the check comes while the thread's instances
// still exist.
thread_context::~thread_context() {
  if (this_thread_context::is_current_for_any_thread(*this)) {
    KU_STATE_FATAL("!this_thread_context::is_current_for_any_thread(*this)", "state/contexts");
  }
}

void* thread_context::lookup(key const& k) { return context_->lookup(k); }

std::ostream& thread_context::format(std::ostream& out) const { return context_->format(out); }

}  // namespace state
}  // namespace ku

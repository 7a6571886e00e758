/*
 * Runs leak-checking sessions, each of which owns one observer that is attached to the process's
 * allocation events. Session forwards to SessionImpl, which holds a scoped_observer; that one
 * builds the observer in memory the observers do not see and detaches it at the end. Creation
 * fails with NotAvailable when leak checking is off. After stop the observer is detached but still
 * held, so a snapshot can still be taken, while recording cannot resume.
 */
#include "ku/mem/leaks_session.hpp"

#include "ku/except/bad_alloc.hpp"
#include "ku/mem/mem_manager.hpp"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <new>

namespace ku {
namespace mem {

namespace {

bool feature_enabled(manager::feature::type type) {
  return manager::instance().lookup_feature(type).enabled();
}

// The first-session notice is still due.
std::atomic<bool> first_session_notice{true};

}  // namespace

template <template <template <class> class> class Observer>
scoped_observer<Observer>::scoped_observer() : connected(false) {
  // With observation off the pointer stays null, and the users of this holder test for that.
  if (feature_enabled(manager::feature::observation)) observer = Create();
}

template <template <template <class> class> class Observer>
scoped_observer<Observer>::~scoped_observer() {
  // The connected flag guards against a second removal: stop clears it after detaching the
  // observer itself.
  if (observer && connected) QObserverAdmin_helper::remove(observer);
}

template <template <template <class> class> class Observer>
boost::shared_ptr<typename scoped_observer<Observer>::observer_type>
scoped_observer<Observer>::Create() {
  static_assert(alignof(observer_type) <= alignof(std::max_align_t),
                "the bypass allocation aligns as malloc does");
  void* const storage = QObserverAdmin_bypass_malloc(sizeof(observer_type));
  // The bypass allocation reports failure by null, which becomes an exception before anything is
  // constructed.
  if (storage == nullptr) throw ku::except::bad_alloc();
  observer_type* built;
  try {
    built = ::new (storage) observer_type(QObserver_bypass_allocator<char>());
  } catch (...) {
    // The constructor threw, so there is no object to destroy; the raw storage alone goes back, to
    // the allocator it came from.
    QObserverAdmin_bypass_free(storage);
    throw;
  }
  // The control block comes from non-observed memory too; if it cannot be
  // had, the shared pointer runs Destroy itself.
  return boost::shared_ptr<observer_type>(built, &Destroy, QObserver_bypass_allocator<char>());
}

template <template <template <class> class> class Observer>
void scoped_observer<Observer>::Destroy(observer_type* observer) noexcept {
  // Mirrors Create: placement new needs an explicit destructor call, and the storage must go back
  // through the bypass free, not through delete.
  observer->~observer_type();
  QObserverAdmin_bypass_free(observer);
}

template class scoped_observer<detail::LeaksObserver>;

namespace leaks {

bool is_enabled() { return feature_enabled(manager::feature::leak_checking); }

NotAvailable::~NotAvailable() noexcept = default;

boost::exception_detail::clone_base const* NotAvailable::clone() const {
  return new NotAvailable(*this);
}

void NotAvailable::rethrow() const { throw *this; }

std::unique_ptr<Session> Session::Create() {
  // The manager turns leak_checking off whenever observation is off, so passing this test also
  // means that the new session gets an observer.
  if (!is_enabled()) throw NotAvailable();
  std::unique_ptr<Session> session(new Session());
  // The exchange lets one thread see true, so the notice is printed once even if sessions are
  // created concurrently.
  if (first_session_notice.exchange(false))
    std::fputs("\n***VT_INFO: FIRST LeaksSession created.\n\n", stdout);
  return session;
}

Session::Session() : impl_(new ::SessionImpl()) {}

Session::~Session() { impl_->stop(); }

bool Session::isOK() const noexcept { return impl_->ok; }

bool Session::observe(bool on) { return impl_->observe(on); }

void Session::snapshot(std::vector<callsite>& out) { impl_->snapshot(out); }

bool Session::stop() { return impl_->stop(); }

}  // namespace leaks
}  // namespace mem
}  // namespace ku

SessionImpl::SessionImpl() : ok(false) {
  // If add fails, the constructor throws while connected is still false, so the holder's
  // destructor frees the observer without trying to remove it.
  if (observer_.observer && !observer_.connected) {
    // No administrator despite observation: a forked child, where the
    // parent's administrator is disabled for good.
    if (!ku::mem::QObserverAdmin_helper::add(observer_.observer))
      throw ku::mem::leaks::NotAvailable();
    observer_.connected = true;
  }
  ok = static_cast<bool>(observer_.observer);
}

SessionImpl::~SessionImpl() = default;

// A stopped session's observer no longer gets events: recording cannot start
// again (it would only keep stacks on for nobody).
bool SessionImpl::observe(bool on) {
  return observer_.observer ? observer_.observer->observe(on && ok) : false;
}

void SessionImpl::snapshot(std::vector<ku::mem::leaks::callsite>& out) {
  if (observer_.observer) {
    observer_.observer->snapshot(out);
  } else {
    out.clear();
  }
}

bool SessionImpl::stop() {
  // Stopping again, or stopping a session that never had an observer, counts as success.
  if (!ok) return true;
  if (!observer_.observer || !observer_.connected) {
    ok = false;
    return static_cast<bool>(observer_.observer);
  }
  ku::mem::QObserverAdmin_helper::remove(observer_.observer);
  observer_.connected = false;
  ok = false;
  return true;
}

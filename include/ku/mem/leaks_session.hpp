// Leak sessions: the public handle on one leak observer.
//
//   if (ku::mem::leaks::is_enabled()) {
//     auto session = ku::mem::leaks::Session::Create();  // attached, not recording
//     session->observe(true);
//     run_the_suspect();
//     session->observe(false);
//     std::vector<ku::mem::leaks::callsite> sites;
//     session->snapshot(sites);                          // what is still live, by call site
//   }
//
// Sessions exist while the memory manager has leak checking on (the option
// "VORTEN_MEM_MGR=debug" or "leakcheck", with the instrumentation library
// preloaded). Creating one attaches a new observer, built in non-observed
// memory, to the observer administrator; stopping or destroying it detaches
// it. The observer itself may outlive its session for a while: retired
// copies of the administrator's observer set still own it until they are
// collected, so its pending "QLEAKS ERR" lines can come a few set changes
// later.
//
// Several sessions may record at once: each keeps its own realloc holders
// and the stack mask stays on while any of them records. In a forked child
// no events arrive and no session can be created (Create throws
// NotAvailable); an inherited session forgets its tables (see
// leaks_observer.hpp) and stopping it detaches nothing.
//
// A session is not locked: one owner uses it at a time.
#ifndef KU_MEM_LEAKS_SESSION_HPP
#define KU_MEM_LEAKS_SESSION_HPP

#include "ku/config.hpp"
#include "ku/except/exception.hpp"
#include "ku/mem/QObserverAdmin.hpp"
#include "ku/mem/leaks_observer.hpp"

#include <boost/shared_ptr.hpp>

#include <exception>
#include <memory>
#include <vector>

class SessionImpl;

namespace ku {
namespace mem {

// One observer in non-observed memory and whether the administrator holds it.
template <template <template <class> class> class Observer>
class KU_API scoped_observer {
 public:
  using observer_type = Observer<QObserver_bypass_allocator>;

  // With observation on, a new observer (not yet connected); else none.
  scoped_observer();
  // Detaches the observer if it is still connected, then lets it go.
  ~scoped_observer();
  scoped_observer(scoped_observer const&) = delete;
  scoped_observer& operator=(scoped_observer const&) = delete;

  static boost::shared_ptr<observer_type> Create();
  static void Destroy(observer_type* observer) noexcept;

  boost::shared_ptr<observer_type> observer;
  bool connected;
};

namespace leaks {

// Whether the memory manager has leak checking on. Outside the manager's
// lifetime it throws ku::app::not_initialized_exception.
KU_API bool is_enabled();

// Session::Create() while leak checking is off.
class KU_API NotAvailable
    : public ku::except::Exception<ku::except::IInternalException, std::exception> {
 public:
  ~NotAvailable() noexcept override;
  boost::exception_detail::clone_base const* clone() const override;
  void rethrow() const override;
};

class KU_API Session {
 public:
  // A new session, attached and not recording. Throws NotAvailable while
  // leak checking is off. The first one of a process writes
  // "\n***VT_INFO: FIRST LeaksSession created.\n\n" to standard output.
  static std::unique_ptr<Session> Create();

  ~Session();
  Session(Session const&) = delete;
  Session& operator=(Session const&) = delete;

  // Attached and not stopped.
  bool isOK() const noexcept;
  // Switches recording; returns the previous state (false for a session
  // without an observer).
  bool observe(bool on);
  // The live call sites in trace order (empty for a session without an
  // observer); throws SnapshotWhileActive while recording.
  void snapshot(std::vector<callsite>& out);
  // Detaches the observer; true unless the session never had one. A second
  // call returns true and changes nothing.
  bool stop();

 private:
  Session();

  std::unique_ptr<::SessionImpl> impl_;
};

}  // namespace leaks
}  // namespace mem
}  // namespace ku

// What a Session owns: its observer and whether it is attached.
class KU_API SessionImpl {
 public:
  SessionImpl();
  ~SessionImpl();
  SessionImpl(SessionImpl const&) = delete;
  SessionImpl& operator=(SessionImpl const&) = delete;

  bool observe(bool on);
  void snapshot(std::vector<ku::mem::leaks::callsite>& out);
  bool stop();

  ku::mem::scoped_observer<ku::mem::detail::LeaksObserver> observer_;
  bool ok;
};

extern template class ku::mem::scoped_observer<ku::mem::detail::LeaksObserver>;

#endif

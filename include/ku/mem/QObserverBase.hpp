// QObserverBase: the base class of allocation observers.
//
//   class counter : public ku::mem::QObserverBase {
//     void malloc_post(kvoEventArgs const& a) override { ++blocks_; }
//     std::atomic<long> blocks_{0};
//   };
//   ku::mem::QObserverAdmin_helper::add(ku::mem::obs_type(new counter));
//
// Every operation of the base does nothing. The hooks run inside allocation
// calls on the allocating thread, any number at once: they allocate only
// through the non-observed allocation (QObserver_bypass_allocator) and lock
// only locks that never allocate (ku::diag::osx::safe_mutex). A hook that
// throws ends the delivery of that event and unwinds out of the allocation
// call, through C frames: production observers absorb their own errors.
#ifndef KU_MEM_QOBSERVERBASE_HPP
#define KU_MEM_QOBSERVERBASE_HPP

#include "ku/config.hpp"
#include "ku/mem/kvo.hpp"

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <bitset>

namespace ku {
namespace mem {

class KU_API QObserverBase : boost::noncopyable {
 public:
  // Called by the administrator before the observer joins the set, and
  // after it left it; never with the administrator's lock held.
  virtual void connect();
  virtual void disconnect();

  virtual void malloc_pre(kvoEventArgs const& args);
  virtual void malloc_post(kvoEventArgs const& args);
  virtual void calloc_pre(kvoEventArgs const& args);
  virtual void calloc_post(kvoEventArgs const& args);
  virtual void realloc_pre(kvoEventArgs const& args);
  virtual void realloc_post(kvoEventArgs const& args);
  virtual void free_pre(kvoEventArgs const& args);
  virtual void free_post(kvoEventArgs const& args);

  virtual ~QObserverBase();

  // Forwards the stack mask (bit k: stacks with events of kind k) to the
  // live administrator; does nothing when there is none.
  void collect_stacks(std::bitset<4>& mask);
};

// Observers are ordered by ownership block (boost::shared_ptr's operator<).
using obs_type = boost::shared_ptr<QObserverBase>;

}  // namespace mem
}  // namespace ku

#endif

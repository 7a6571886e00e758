// The lock scheme of the state contexts.
//
// One process-wide reader-writer gate sits above every context mutex:
//
//  * Shared: every operation that reads or changes a context's instances or
//    its children list, except erase: the locked find-or-create of a lookup
//    (the creator and the resolution of its dependencies included),
//    create_child, and the destruction of a context (its instances and its
//    removal from its parent's list). A thread takes it once; nested uses on
//    the same thread (a creator's dependencies, a deleter's look-ups) only
//    count, so it is never locked twice by one thread.
//  * Exclusive: process_context::erase, for its whole run.
//
// Under the shared gate, each context's mutex (thread contexts have one too,
// recursive, so that their creators may look up their other keys) guards its
// own instances and children. Only creation nests context mutexes, and
// always from deeper to shallower (thread, then session, then process);
// every other holder of a context mutex waits for nothing while it holds it.
//
// erase takes no context mutex at all: holding the gate exclusively, it is
// the only thread inside any instance manager or children list, so it checks
// every context and removes from them as one step, and there is no order
// between erase and the context mutexes to get wrong. Because a context's
// destruction holds the gate shared from before its instances are destroyed
// until it is out of its parent's list, erase sees a dying context either
// whole or not at all, never as an unlisted context whose instances still
// depend on what erase is about to free.
//
// Rules this gives users: a creator or deleter must not call erase (it is
// reported as fatal instead of deadlocking), and must not wait for another
// thread that calls erase.
//
// The hot path of lookup does not come here: see lookup_cache.
#ifndef KU_SRC_STATE_CREATION_GATE_HPP
#define KU_SRC_STATE_CREATION_GATE_HPP

namespace ku {
namespace state {
namespace detail {

class creation_gate {
 public:
  // Holds the gate shared for its lifetime (a no-op where this thread
  // already holds it, either way).
  class shared_hold {
   public:
    shared_hold();
    ~shared_hold();
    shared_hold(shared_hold const&) = delete;
    shared_hold& operator=(shared_hold const&) = delete;

   private:
    bool locked_;
  };

  // Holds the gate exclusively; fatal when this thread already holds it.
  class exclusive_hold {
   public:
    exclusive_hold();
    ~exclusive_hold();
    exclusive_hold(exclusive_hold const&) = delete;
    exclusive_hold& operator=(exclusive_hold const&) = delete;
  };
};

}  // namespace detail
}  // namespace state
}  // namespace ku

#endif

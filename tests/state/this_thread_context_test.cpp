/*
 * Checks which thread context is current for which thread: how a this_thread_context guard sets
 * it, and how it is cleared by the guard's destructor, by reset() or by the end of the thread. A
 * thread can have one current context, and a context can be current for one thread at a time. The
 * tests try to break both rules from the same thread and from a second one, and check that a
 * refused attempt changes nothing.
 */
#include <ku/state/contexts.hpp>
#include <ku/state/this_thread_context.hpp>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace {

using ku::state::process_context;
using ku::state::this_thread_context;
using ku::state::thread_context;

// Returns the text of an exception of type E thrown by f, or "no error" if f returns. Unrelated
// exceptions pass through, so a wrong type fails the test.
template <class E>
std::string error_of(std::function<void()> f) {
  try {
    f();
  } catch (E const& e) {
    return e.what();
  }
  return "no error";
}

// Joins before returning, so f may refer to the caller's locals, and its effects are visible
// afterwards.
template <class F>
void on_other_thread(F f) {
  std::thread t(f);
  t.join();
}

// The members are declared from parent to child, so they are destroyed in the opposite order,
// thread contexts first.
class StateThisThreadContext : public testing::Test {
 protected:
  process_context root;
  std::unique_ptr<ku::state::session_context> session = root.create_child_context();
  std::unique_ptr<thread_context> tc = session->create_child_context();
  std::unique_ptr<thread_context> other = session->create_child_context();
};

TEST_F(StateThisThreadContext, GetWithoutCurrentContextThrows) {
  EXPECT_EQ(error_of<ku::state::no_current_thread_context>([] { this_thread_context::get(); }),
            "there is no state manager thread_context for the calling thread");
  // Clearing is allowed even when nothing is current, unlike get().
  EXPECT_NO_THROW(this_thread_context::reset());
}

TEST_F(StateThisThreadContext, IsCurrentForOneThreadOnly) {
  {
    this_thread_context current(*tc);
    EXPECT_EQ(&this_thread_context::get(), tc.get());
    EXPECT_TRUE(this_thread_context::is_current_for_any_thread(*tc));
    EXPECT_FALSE(this_thread_context::is_current_for_any_thread(*other));
    on_other_thread([&] {
      EXPECT_TRUE(this_thread_context::is_current_for_any_thread(*tc));
      EXPECT_THROW(this_thread_context::get(), ku::state::no_current_thread_context);
      EXPECT_EQ(
          error_of<ku::state::another_threads_context>([&] { this_thread_context again(*tc); }),
          "the thread_context is already current for a different thread");
      // The refused attempt must not have left tc current for this thread.
      EXPECT_THROW(this_thread_context::get(), ku::state::no_current_thread_context);
    });
    // Trying tc again is refused just like trying other: on its own thread, the error is that a
    // context is already current, not that it belongs to another thread.
    for (thread_context* second : {tc.get(), other.get()}) {
      EXPECT_EQ(error_of<ku::state::has_current_thread_context>(
                    [&] { this_thread_context again(*second); }),
                "the calling thread already has a current thread_context");
      EXPECT_EQ(&this_thread_context::get(), tc.get());
    }
    EXPECT_FALSE(this_thread_context::is_current_for_any_thread(*other));
  }
  EXPECT_FALSE(this_thread_context::is_current_for_any_thread(*tc));
  EXPECT_THROW(this_thread_context::get(), ku::state::no_current_thread_context);
  // Once released, a context is not tied to its first thread and can become current on another
  // one.
  on_other_thread([&] {
    this_thread_context current(*tc);
    EXPECT_EQ(&this_thread_context::get(), tc.get());
  });
}

TEST_F(StateThisThreadContext, ResetClearsAndAllowsANewContext) {
  this_thread_context first(*tc);
  this_thread_context::reset();
  EXPECT_FALSE(this_thread_context::is_current_for_any_thread(*tc));
  // The first guard still exists here, so it is reset(), not the guard's lifetime, that makes room
  // for a new context.
  this_thread_context second(*other);
  EXPECT_EQ(&this_thread_context::get(), other.get());
  // Both guards are destroyed after this with nothing current, so their destructors have to cope
  // with that.
  this_thread_context::reset();
}

TEST_F(StateThisThreadContext, ThreadExitUnregistersWithoutDestroyingTheContext) {
  // The guard objects are never destroyed: the threads end with their
  // contexts current. A std::thread and a boost::thread both clean up.
  alignas(this_thread_context) unsigned char guard_storage[2][sizeof(this_thread_context)];
  // Placement new builds the guard in outside storage and nothing calls its destructor, so the end
  // of the thread is what has to clear the registration.
  on_other_thread([&] { new (guard_storage[0]) this_thread_context(*tc); });
  EXPECT_FALSE(this_thread_context::is_current_for_any_thread(*tc));
  boost::thread bt([&] { new (guard_storage[1]) this_thread_context(*other); });
  bt.join();
  EXPECT_FALSE(this_thread_context::is_current_for_any_thread(*other));
  // Both contexts still work and can be made current again.
  this_thread_context current(*tc);
  EXPECT_EQ(&this_thread_context::get(), tc.get());
}

}  // namespace

// Misuse of the contexts that ends the process.
#include "state_support.hpp"
#include <ku/state/contexts.hpp>
#include <ku/state/this_thread_context.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using ku::state::key;
using ku::state::PROCESS;
using ku::state::process_context;
using ku::state::SESSION;
using ku::state::THREAD;
using state_test::erased;
using state_test::make;

// A root with one session and one thread context in it.
struct family {
  // Members are built in this order and destroyed in reverse, so a family that ends normally drops
  // each context before the one it was made from.
  process_context root;
  std::unique_ptr<ku::state::session_context> session = root.create_child_context();
  std::unique_ptr<ku::state::thread_context> tc = session->create_child_context();
};

// What the fatal-error report hands to the assertion routine, with the
// component's source path.
std::string fatal(std::string const& message_regex) {
  // The message is inserted as a regular expression, so callers escape its parentheses and
  // asterisks. Function name and line number stay open.
  return "Assertion failed: \\(" + message_regex +
         "\\), function .*, file state/contexts, line [0-9]+";
}

class StateContextsDeath : public testing::Test {
 protected:
  // This style runs the test program anew for each death check instead of continuing in a bare
  // fork, which matters with threads about.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StateContextsDeath, DestroyingAThreadContextThatIsCurrentForAThread) {
  EXPECT_DEATH(
      {
        family f;
        ku::state::this_thread_context current(*f.tc);
        f.tc.reset();
      },
      fatal("!this_thread_context::is_current_for_any_thread\\(\\*this\\)"));
  // Current for another thread, which is still running.
  EXPECT_DEATH(
      {
        family f;
        state_test::make_current_on_parked_thread(*f.tc);
        f.tc.reset();
      },
      fatal("!this_thread_context::is_current_for_any_thread\\(\\*this\\)"));
}

TEST_F(StateContextsDeath, ADeleterThatThrowsWhileItsContextIsDestroyed) {
  // The lookup below creates the instance; without it the throwing deleter would have nothing to
  // delete.
  key k(THREAD, erased(&make<'K'>), erased(&state_test::drop_throwing<'K'>));
  EXPECT_DEATH(
      {
        family f;
        f.tc->lookup(k);
        f.tc.reset();
      },
      fatal("deleter threw exception"));
}

TEST_F(StateContextsDeath, DestroyingAContextBeforeTheContextsMadeFromIt) {
  EXPECT_DEATH(
      {
        auto root = std::make_unique<process_context>();
        auto session = root->create_child_context();
        root.reset();
      },
      fatal("context destroyed while contexts made from it still exist"));
  // The same rule one level down: the thread context still exists when its session goes.
  EXPECT_DEATH(
      {
        family f;
        f.session.reset();
      },
      fatal("context destroyed while contexts made from it still exist"));
}

// The creator takes no arguments, so the test passes it the root and the key through these
// globals, which point at the test's locals.
process_context* erasing_root;
key* erased_key;

void* erase_from_creator() {
  erasing_root->erase(*erased_key);
  return new int(1);
}

TEST_F(StateContextsDeath, EraseFromACreator) {
  process_context root;
  key victim = state_test::tagged_key<'V'>(PROCESS);
  key k(SESSION, erased(&erase_from_creator), erased(&state_test::drop<'E'>));
  erasing_root = &root;
  erased_key = &victim;
  auto session = root.create_child_context();
  // No instance of victim was ever made, so it is the call from inside a creator that is fatal,
  // not what it would erase.
  EXPECT_DEATH(session->lookup(k),
               fatal("erase called by a creator or deleter of state instances"));
}

}  // namespace

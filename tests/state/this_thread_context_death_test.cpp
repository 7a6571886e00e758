// Broken invariants of the current-context registry end the process. The
// public interface cannot break them, so the registry is driven directly.
#include "state_support.hpp"
#include <ku/state/contexts.hpp>
#include <ku/state/this_thread_context.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds the pattern for a failed check's output. The argument is inserted as a regular
// expression, so callers have to escape parentheses in it themselves.
std::string fatal(std::string const& message_regex) {
  return "Assertion failed: \\(" + message_regex +
         "\\), function .*, file state/this_thread_context, line [0-9]+";
}

class StateThisThreadContextDeath : public testing::Test {
 protected:
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which matters for a test that involves threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  ku::state::process_context root;
  std::unique_ptr<ku::state::session_context> session = root.create_child_context();
  std::unique_ptr<ku::state::thread_context> tc = session->create_child_context();
};

TEST_F(StateThisThreadContextDeath, NullContext) {
  EXPECT_DEATH(ku::state::detail::register_current(nullptr), fatal("tc"));
  EXPECT_DEATH(ku::state::detail::unregister_current(nullptr), fatal("tc"));
  EXPECT_DEATH(ku::state::detail::is_registered(nullptr), fatal("tc"));
}

TEST_F(StateThisThreadContextDeath, UnregisteringAContextThatIsNotCurrent) {
  // The fixture creates tc but does not make it current, so the registry has no entry to find.
  EXPECT_DEATH(ku::state::detail::unregister_current(tc.get()), fatal("map_.find\\(acc,tc\\)"));
}

TEST_F(StateThisThreadContextDeath, UnregisteringAnotherThreadsContext) {
  // The block runs in the child process, so the parked thread exists there alone. The helper
  // returns once tc is registered, so the entry is found and the check of the owning thread is
  // what fails.
  EXPECT_DEATH(
      {
        state_test::make_current_on_parked_thread(*tc);
        ku::state::detail::unregister_current(tc.get());
      },
      fatal("acc->second == boost::this_thread::get_id\\(\\)"));
}

}  // namespace

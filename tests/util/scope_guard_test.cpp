/*
 * Checks that a guard runs its action at most once, whether through invoke or at the end of its
 * scope, and not at all after dismiss. The tests count runs in a variable outside the guard, since
 * the result must be read after the guard is gone. They also cover actions that throw, reach back
 * into their own guard, or are empty.
 */
#include "ku/util/scope_guard.hpp"

#include <boost/function.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using ku::util::scope_guard;

TEST(ScopeGuard, RunsOnceWhicheverWayItEnds) {
  int runs = 0;
  {
    scope_guard g([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);

  runs = 0;
  {
    scope_guard g([&] { ++runs; });
    g.invoke();
    EXPECT_EQ(runs, 1);
    g.invoke();
  }
  EXPECT_EQ(runs, 1);

  runs = 0;
  {
    scope_guard g([&] { ++runs; });
    g.dismiss();
    g.invoke();
  }
  EXPECT_EQ(runs, 0);
}

TEST(ScopeGuard, DestructorDropsTheActionsException) {
  int runs = 0;
  EXPECT_NO_THROW({
    scope_guard g([&] {
      ++runs;
      throw std::runtime_error("clean-up failed");
    });
  });
  EXPECT_EQ(runs, 1);
}

TEST(ScopeGuard, InvokeLetsTheExceptionOutAndDisarms) {
  int runs = 0;
  {
    scope_guard g([&] {
      ++runs;
      throw std::runtime_error("clean-up failed");
    });
    // The guard must already be disarmed when the exception leaves, or the closing brace would run
    // the action again and make the count 2.
    EXPECT_THROW(g.invoke(), std::runtime_error);
  }
  EXPECT_EQ(runs, 1);
}

// The action is moved out before it runs: an action that reaches its own
// guard finds it empty, and the action object dies after running.
TEST(ScopeGuard, ActionRunsOutsideTheGuard) {
  int runs = 0;
  scope_guard* self = nullptr;
  {
    scope_guard g([&] {
      ++runs;
      self->invoke();
      self->dismiss();
    });
    // Must be set before the closing brace, where the action runs and follows this pointer.
    self = &g;
  }
  EXPECT_EQ(runs, 1);

  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  {
    scope_guard g([t = std::move(token)] {});
    g.invoke();
    EXPECT_TRUE(watch.expired());
  }
}

TEST(ScopeGuard, EmptyCallablesLeaveItDisarmed) {
  void (*null_function)() = nullptr;
  {
    scope_guard g(null_function);
    g.invoke();
  }
  {
    scope_guard g{boost::function<void()>()};
    g.invoke();
  }
  {
    // Calling an empty std::function throws bad_function_call, which invoke would let out, so
    // reaching the end shows that nothing was called.
    scope_guard g{std::function<void()>()};
    g.invoke();
  }
  {
    scope_guard g{std::function<int()>()};
    g.invoke();
  }
  SUCCEED();
}

int counter_for_plain_function = 0;
int bump() { return ++counter_for_plain_function; }

TEST(ScopeGuard, TakesAnyCallableAndIgnoresItsResult) {
  { scope_guard g(&bump); }
  { scope_guard g(bump); }
  { scope_guard g{std::function<int()>(&bump)}; }
  EXPECT_EQ(counter_for_plain_function, 3);
}

}  // namespace

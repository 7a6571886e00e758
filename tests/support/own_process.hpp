// Runs a piece of a test in a forked child process.
//
// For tests of process-wide state that cannot be undone (init hooks can never
// be removed, the global locale, a once-built object): the child changes it,
// the parent and the tests after it never see the change. Assertions inside
// the body report in the child's output; the parent fails the test when the
// child failed, died or threw.
#ifndef KU_TESTS_SUPPORT_OWN_PROCESS_HPP
#define KU_TESTS_SUPPORT_OWN_PROCESS_HPP

#include "support/forked.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>

namespace ku_test {

inline void in_own_process(std::function<void()> const& body) {
  child_result const r = forked([&body](int) {
    try {
      body();
    } catch (std::exception const& e) {
      ADD_FAILURE() << "uncaught exception: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "uncaught exception of unknown type";
    }
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  });
  ASSERT_NE(r.status, -1) << r.output;
  EXPECT_TRUE(r.exited_with(0)) << "the child process failed (wait status " << r.status << ")";
}

}  // namespace ku_test

#endif

/*
 * Checks the message each process error builds from the text it is given, and the order, finality
 * and equality of the child status variant's alternatives.
 */
#include "ku/process/process_error.hpp"

#include "ku/process/status.hpp"

#include <boost/variant/get.hpp>
#include <gtest/gtest.h>

namespace {

using namespace ku::process;

// An E not derived from std::runtime_error would slip past the handler and fail the test, so the
// base class is checked as well.
template <class E>
std::string caught(std::string const& text) {
  try {
    throw E(text);
  } catch (std::runtime_error const& e) {  // thrown plain, caught as runtime_error
    return e.what();
  }
}

TEST(ProcessError, TextsCarryTheirPrefixes) {
  EXPECT_EQ(caught<process_bad_user>("Invalid user name bob"), "Invalid user name bob");
  EXPECT_EQ(caught<process_init_error>("x"),
            "An error occurred while initializing child process: x");
  EXPECT_EQ(caught<process_kill_error>("process already exited"),
            "An error occurred while trying to kill child process: process already exited");
  EXPECT_EQ(caught<process_bad_user>(""), "");
}

TEST(ProcessStatus, AlternativesInOrderAndFinalOnlyOnceEnded) {
  // A new status holds alternative 0, which is not final.
  detail::status s;
  EXPECT_EQ(s.which(), 0);
  EXPECT_FALSE(detail::is_final(s));
  s = detail::exited(3);
  EXPECT_EQ(s.which(), 1);
  EXPECT_TRUE(detail::is_final(s));
  EXPECT_EQ(boost::get<detail::exited>(s).code, 3);
  s = detail::signaled(9);
  EXPECT_EQ(s.which(), 2);
  EXPECT_TRUE(detail::is_final(s));
  EXPECT_EQ(boost::get<detail::signaled>(s).signal, 9);
  EXPECT_TRUE(s == detail::status(detail::signaled(9)));
  // The number is 9 on both sides, but the alternatives differ, and variant equality compares
  // those first.
  EXPECT_FALSE(s == detail::status(detail::exited(9)));
}

}  // namespace

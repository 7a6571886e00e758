// Turning fatal errors into exceptions, for tests.
//
// While a terminate_handler lives on a thread, ku::diag::terminate called on
// that thread with no exception in flight throws a private exception instead
// of writing its report and aborting; terminate_handled() recognises it:
//
//   ku::test::terminate_handler handler;
//   try {
//     code_that_breaks_an_invariant();
//   } catch (...) {
//     EXPECT_TRUE(ku::test::terminate_handled());
//   }
//
// Other threads are not affected. During stack unwinding terminate still
// aborts. A second handler on the same thread aborts the process.
#ifndef KU_TEST_TERMINATE_HANDLER_HPP
#define KU_TEST_TERMINATE_HANDLER_HPP

#include "ku/config.hpp"

namespace ku {
namespace test {

class KU_API terminate_handler {
 public:
  terminate_handler();
  ~terminate_handler();
  terminate_handler(terminate_handler const&) = delete;
  terminate_handler& operator=(terminate_handler const&) = delete;
};

// Inside a handler: true when the exception being handled is the one that
// terminate throws; any other exception leaves this function unchanged.
KU_API bool terminate_handled();

// Disables (true) or enables fatal-error reports: while disabled,
// ku::diag::terminate returns at once and ku_diag_terminate() is false.
// For tests of code that must go on after a fatal error.
KU_API void set_terminate_disabled(bool disabled) noexcept;

}  // namespace test
}  // namespace ku

#endif

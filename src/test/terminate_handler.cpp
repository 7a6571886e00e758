// The test hook: a per-thread mark that turns terminate into an exception.
#include "ku/test/terminate_handler.hpp"

#include "ku/diag/detail/terminate_state.hpp"

#include <cstdlib>

namespace ku {
namespace test {
namespace {

using diag::detail::terminate_state;

bool& thread_mark(terminate_state& state) {
  if (state.test_handler.get() == nullptr) state.test_handler.reset(new bool(false));
  return *state.test_handler.get();
}

}  // namespace

terminate_handler::terminate_handler() {
  bool& marked = thread_mark(terminate_state::instance());
  if (marked) std::abort();  // one handler a thread
  marked = true;
}

terminate_handler::~terminate_handler() {
  try {
    bool& marked = thread_mark(terminate_state::instance());
    if (!marked) std::abort();
    marked = false;
  } catch (...) {
  }
}

bool terminate_handled() {
  terminate_state::instance();
  try {
    throw;
  } catch (terminate_state::terminate_exception const&) {
    return true;
  }
}

}  // namespace test
}  // namespace ku

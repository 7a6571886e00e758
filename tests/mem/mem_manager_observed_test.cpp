// The memory manager with the instrumentation library present (a stand-in
// for it): observation and leak checking can be had.
#include "fake_kvo.hpp"
#include "mem_manager_cases.hpp"

namespace {

bool const library_present = (fake_kvo::install(), true);

TEST(MemoryManagerObserved, OptionStringsSettleTheFeatures) {
  ASSERT_TRUE(library_present);
  ku_test::run_option_cases(true);
}

}  // namespace

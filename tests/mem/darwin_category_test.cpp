// The Mach error category: its table, unknown codes, and its use as a
// boost::system category.
#include "ku/mem/darwin_category.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

namespace errc = boost::system::errc;
using ku::mem::osx::darwin_category;

TEST(DarwinCategory, MapsEachCodeToItsMessageAndCondition) {
  struct {
    // The last rows cover 9, just past the named codes, 42, far past them, and the negative -1.
    // All three must give the same fallback, so a lookup has to check both ends of its range.
    int code;
    char const* message;
    errc::errc_t condition;
  } const table[] = {
      {0, "Success", errc::success},
      {1, "Invalid address", errc::bad_address},
      {2, "Protection failure", errc::bad_address},
      {3, "No space", errc::not_enough_memory},
      {4, "Invalid argument", errc::invalid_argument},
      {5, "Failure", errc::operation_not_supported},
      {6, "Resource shortage", errc::resource_unavailable_try_again},
      {7, "Not receiver", errc::protocol_error},
      {8, "No access", errc::operation_not_permitted},
      {9, "Unknown error", errc::not_supported},
      {42, "Unknown error", errc::not_supported},
      {-1, "Unknown error", errc::not_supported},
  };
  for (auto const& row : table) {
    EXPECT_EQ(darwin_category().message(row.code), row.message) << row.code;
    // Codes 1 and 2 share bad_address, so only the message check above tells them apart.
    EXPECT_EQ(darwin_category().default_error_condition(row.code),
              errc::make_error_condition(row.condition))
        << row.code;
    // The condition decides what an error code of the category compares equal to.
    EXPECT_TRUE(boost::system::error_code(row.code, darwin_category()) == row.condition)
        << row.code;
  }
}

TEST(DarwinCategory, IsOneNamedCategory) {
  EXPECT_STREQ(darwin_category().name(), "Zentravox Darwin kernel error category");
  EXPECT_STREQ(ku::mem::osx::darwin_error_category::category_name_, darwin_category().name());
  // Boost.System compares a category like this by address, so a second instance would make equal
  // codes compare unequal.
  EXPECT_EQ(&darwin_category(), &darwin_category());
  EXPECT_NE(darwin_category(), boost::system::generic_category());
  // The exception joins the prefix and the message for code 4 with a colon and a space.
  boost::system::system_error const error(4, darwin_category(), "vm_allocate");
  EXPECT_STREQ(error.what(), "vm_allocate: Invalid argument");
}

TEST(DarwinCategory, FirstUseFromManyThreadsBuildsOne) {
  // Sized before any thread starts, so the elements never move and each thread writes its own
  // without a lock.
  std::vector<ku::mem::osx::darwin_error_category const*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &darwin_category(); });
  // Joining makes every slot's write visible to the comparisons below.
  for (auto& t : threads) t.join();
  for (auto const* category : seen) EXPECT_EQ(category, seen.front());
}

}  // namespace

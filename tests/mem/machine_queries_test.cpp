// Page size and pages, physical memory and memory pressure: against the
// kernel's own figures in /proc, and through a fake machine for the
// failures and the pressure formula.
#include "fake_machine.hpp"
#include "ku/mem/darwin_category.hpp"
#include "ku/mem/page.hpp"
#include "ku/mem/physical_memory.hpp"
#include "support/meminfo.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

using ku_test::fake_machine;

using ku_test::meminfo_bytes;

TEST(PageSize, IsTheKernelsAndFallsBackTo4096) {
  EXPECT_EQ(ku::mem::get_page_size(), static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(ku::mem::osx::get_page_size(), ku::mem::get_page_size());
  fake_machine machine;
  fake_machine::page_size_code = KERN_FAILURE;
  EXPECT_EQ(ku::mem::osx::get_page_size(), 4096u);
}

TEST(GetPage, ClearsTheOffsetBits) {
  std::uintptr_t const page = ku::mem::get_page_size();
  struct {
    std::uintptr_t address, expected;
  } const cases[] = {
      {0, 0},
      {1, 0},
      {page - 1, 0},
      {page, page},
      {7 * page, 7 * page},
      {7 * page + 16, 7 * page},
      {UINTPTR_MAX, UINTPTR_MAX - (page - 1)},
  };
  for (auto const& c : cases)
    EXPECT_EQ(ku::mem::get_page(reinterpret_cast<void const*>(c.address)),
              reinterpret_cast<void const*>(c.expected))
        << c.address;
}

TEST(PhysicalMemory, MatchesProcMeminfo) {
  auto const memory = ku::mem::osx::get_physical_memory();
  EXPECT_EQ(memory.first, meminfo_bytes("MemTotal"));
  // Free memory moves while we look: the two readings agree to within 5%
  // of the total.
  std::uint64_t const free_now = meminfo_bytes("MemFree");
  std::uint64_t const slack = memory.first / 20;
  EXPECT_LE(memory.second, memory.first);
  EXPECT_LE(memory.second, free_now + slack);
  EXPECT_GE(memory.second + slack, free_now);
  std::uint32_t const pressure = ku::mem::get_memory_pressure();
  EXPECT_GE(pressure, 4u);
  EXPECT_LE(pressure, 100u);
}

TEST(MemoryPressure, FollowsTheFreeShare) {
  std::uint64_t const page = ku::mem::get_page_size();
  struct {
    natural_t free_pages;
    std::uint32_t expected;
  } const cases[] = {
      {1000, 4},  // all free: e^-3 * 100 = 4.98
      {0, 100},   // none free
      {500, 22},  // half: e^-1.5 * 100 = 22.3
      {100, 74},  // a tenth: e^-0.3 * 100 = 74.08
  };
  fake_machine machine;
  fake_machine::total_bytes = 1000 * page;
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << (&c - cases));
    fake_machine::free_pages = c.free_pages;
    auto const memory = ku::mem::osx::get_physical_memory();
    EXPECT_EQ(memory.first, 1000 * page);
    EXPECT_EQ(memory.second, c.free_pages * page);
    EXPECT_EQ(ku::mem::get_memory_pressure(), c.expected) << c.free_pages;
  }
}

using physical_memory_error =
    ku::except::detail::AnonymousInternalException<boost::system::system_error>;
char const* const query_name =
    "ku::mem::osx::physical_memory_type ku::mem::osx::get_physical_memory()";

TEST(PhysicalMemory, AFailedSizeQueryThrowsItsErrno) {
  fake_machine machine;
  fake_machine::sysctl_errno = EFAULT;
  try {
    ku::mem::osx::get_physical_memory();
    FAIL() << "no exception";
  } catch (physical_memory_error const& e) {
    EXPECT_EQ(e.code(), boost::system::error_code(EFAULT, boost::system::system_category()));
    EXPECT_EQ(std::string(e.what()), std::string(query_name) + ": Bad address");
    EXPECT_NE(dynamic_cast<ku::except::IInternalException const*>(&e), nullptr);
  }
  EXPECT_THROW(ku::mem::get_memory_pressure(), physical_memory_error);
}

TEST(PhysicalMemory, AFailedStatisticsQueryThrowsItsMachCode) {
  fake_machine machine;
  fake_machine::statistics_code = KERN_RESOURCE_SHORTAGE;
  try {
    ku::mem::osx::get_physical_memory();
    FAIL() << "no exception";
  } catch (boost::system::system_error const& e) {
    EXPECT_EQ(e.code(),
              boost::system::error_code(KERN_RESOURCE_SHORTAGE, ku::mem::osx::darwin_category()));
    EXPECT_EQ(e.code(), boost::system::errc::resource_unavailable_try_again);
    EXPECT_EQ(std::string(e.what()), std::string(query_name) + ": Resource shortage");
  }
  EXPECT_THROW(ku::mem::get_memory_pressure(), physical_memory_error);
}

}  // namespace

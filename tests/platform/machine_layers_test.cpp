// The host-statistics, malloc-zone and sysctl layers: the results and the
// failure codes of the calls they stand in for, against /proc.
#include "support/meminfo.hpp"
#include <ku_platform/mach_host.h>
#include <ku_platform/malloc_zone.h>
#include <ku_platform/sysctl.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using ku_test::meminfo_bytes;

TEST(MachHost, PageSize) {
  vm_size_t size = 0;
  EXPECT_EQ(host_page_size(mach_host_self(), &size), KERN_SUCCESS);
  EXPECT_EQ(size, static_cast<vm_size_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(host_page_size(mach_host_self() + 1, &size), KERN_INVALID_ARGUMENT);
  EXPECT_EQ(host_page_size(mach_host_self(), nullptr), KERN_INVALID_ARGUMENT);
}

TEST(MachHost, VmStatisticsGiveTheFreePages) {
  vm_statistics64_data_t vm{};
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  ASSERT_EQ(host_statistics64(mach_host_self(), HOST_VM_INFO64,
                              reinterpret_cast<host_info64_t>(&vm), &count),
            KERN_SUCCESS);
  EXPECT_EQ(count, 24u);
  std::uint64_t const free_bytes = std::uint64_t{vm.free_count} * ::sysconf(_SC_PAGESIZE);
  std::uint64_t const slack = meminfo_bytes("MemTotal") / 20;
  EXPECT_LE(free_bytes, meminfo_bytes("MemFree") + slack);
  EXPECT_GE(free_bytes + slack, meminfo_bytes("MemFree"));
}

TEST(MachHost, VmStatisticsRefuseBadArguments) {
  vm_statistics64_data_t vm{};
  auto* info = reinterpret_cast<host_info64_t>(&vm);
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT - 1;
  EXPECT_EQ(host_statistics64(mach_host_self(), HOST_VM_INFO64, info, &count), KERN_FAILURE);
  count = HOST_VM_INFO64_COUNT;
  EXPECT_EQ(host_statistics64(mach_host_self(), 2, info, &count), KERN_INVALID_ARGUMENT);
  EXPECT_EQ(host_statistics64(mach_host_self() + 1, HOST_VM_INFO64, info, &count),
            KERN_INVALID_ARGUMENT);
  EXPECT_EQ(host_statistics64(mach_host_self(), HOST_VM_INFO64, nullptr, &count),
            KERN_INVALID_ARGUMENT);
  EXPECT_EQ(host_statistics64(mach_host_self(), HOST_VM_INFO64, info, nullptr),
            KERN_INVALID_ARGUMENT);
}

TEST(Sysctl, MemSizeIsTheTotalMemory) {
  int name[] = {CTL_HW, HW_MEMSIZE};
  std::uint64_t total = 0;
  std::size_t length = sizeof total;
  ASSERT_EQ(ku::platform::sysctl(name, 2, &total, &length, nullptr, 0), 0);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(total, meminfo_bytes("MemTotal"));
  length = 0;
  EXPECT_EQ(ku::platform::sysctl(name, 2, nullptr, &length, nullptr, 0), 0);
  EXPECT_EQ(length, 8u);
}

TEST(Sysctl, FailsWithTheBsdErrors) {
  int hw_memsize[] = {CTL_HW, HW_MEMSIZE};
  int other[] = {CTL_HW, 3};
  std::uint64_t value = 0;
  std::uint32_t small = 0;
  struct {
    int* name;
    unsigned name_length;
    void* old_value;
    std::size_t old_length;
    bool null_length;
    void* new_value;
    int expected_errno;
  } const cases[] = {
      {other, 2, &value, 8, false, nullptr, ENOENT},
      {hw_memsize, 1, &value, 8, false, nullptr, ENOENT},
      {nullptr, 2, &value, 8, false, nullptr, EINVAL},
      {hw_memsize, 0, &value, 8, false, nullptr, EINVAL},
      {hw_memsize, 2, &value, 8, true, nullptr, EINVAL},
      {hw_memsize, 2, &small, 4, false, nullptr, ENOMEM},
      {hw_memsize, 2, &value, 8, false, &value, EPERM},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << (&c - cases));
    std::size_t length = c.old_length;
    errno = 0;
    EXPECT_EQ(
        ku::platform::sysctl(c.name, c.name_length, c.old_value, c.null_length ? nullptr : &length,
                             c.new_value, c.new_value ? 8 : 0),
        -1);
    EXPECT_EQ(errno, c.expected_errno) << "case " << (&c - cases);
  }
  std::size_t length = 4;
  ku::platform::sysctl(hw_memsize, 2, &small, &length, nullptr, 0);
  EXPECT_EQ(length, 8u) << "a short buffer learns the size it needs";
}

TEST(MallocZone, StatisticsFollowTheHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its blocks outside the C library's heap";
#else
  malloc_statistics_t before{}, during{};
  malloc_zone_statistics(nullptr, &before);
  std::size_t const size = 32 << 20;
  void* volatile block = std::malloc(size);
  ASSERT_NE(block, nullptr);
  malloc_zone_statistics(nullptr, &during);
  std::free(block);
  EXPECT_GE(during.size_in_use, before.size_in_use + size);
  EXPECT_GE(during.size_allocated, during.size_in_use);
#endif
}

}  // namespace

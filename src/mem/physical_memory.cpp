/*
 * Asks the kernel for the total and the free memory and turns the free share into a pressure
 * score, which falls as more memory is free. Both queries must succeed: a failed one leaves
 * through fail() as a system_error, which get_memory_pressure lets through to its caller.
 */
#include "ku/mem/physical_memory.hpp"

#include "ku/mem/darwin_category.hpp"
#include "ku/mem/page.hpp"
#include <ku_platform/mach_host.h>
#include <ku_platform/sysctl.hpp>

#include <cerrno>
#include <cmath>

template class ku::except::Exception<ku::except::IInternalException, boost::system::system_error>;
template class ku::except::detail::AnonymousInternalException<boost::system::system_error>;

namespace ku {
namespace mem {
namespace osx {

namespace {

[[noreturn]] void fail(int code, boost::system::error_category const& category) {
  throw except::MakeException(boost::system::system_error(
      code, category, "ku::mem::osx::physical_memory_type ku::mem::osx::get_physical_memory()"));
}

}  // namespace

physical_memory_type get_physical_memory() {
  int name[] = {CTL_HW, HW_MEMSIZE};
  std::uint64_t total = 0;
  std::size_t length = sizeof total;
  if (platform::sysctl(name, 2, &total, &length, nullptr, 0) != 0)
    fail(errno, boost::system::system_category());

  vm_statistics64_data_t vm{};
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  kern_return_t const result = host_statistics64(mach_host_self(), HOST_VM_INFO64,
                                                 reinterpret_cast<host_info64_t>(&vm), &count);
  // Mach calls hand back their error as the return value and do not set errno, so this code needs
  // its own category.
  if (result != KERN_SUCCESS) fail(result, darwin_category());

  return physical_memory_type(total, std::uint64_t{vm.free_count} * osx::get_page_size());
}

}  // namespace osx

std::uint32_t get_memory_pressure() {
  osx::physical_memory_type const memory = osx::get_physical_memory();
  if (memory.first == 0) return 100;  // nothing to be free of
  double const free_share = static_cast<double>(memory.second) / static_cast<double>(memory.first);
  // The cast truncates: with nothing free the score is 100, with half free exp(-1.5) * 100 = 22.3
  // gives 22, and with everything free it is 4.
  return static_cast<std::uint32_t>(std::exp(-3.0 * free_share) * 100.0);
}

}  // namespace mem
}  // namespace ku

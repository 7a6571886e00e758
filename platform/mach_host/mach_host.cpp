#include <ku_platform/mach_host.h>

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr host_t this_host = 2;

static_assert(HOST_VM_INFO64_COUNT == 24, "the record keeps the Mach 64-bit layout");

}  // namespace

extern "C" {

host_t mach_host_self(void) { return this_host; }

kern_return_t host_page_size(host_t host, vm_size_t* page_size) {
  if (host != this_host || page_size == nullptr) return KERN_INVALID_ARGUMENT;
  long const size = ::sysconf(_SC_PAGESIZE);
  if (size <= 0) return KERN_FAILURE;
  *page_size = static_cast<vm_size_t>(size);
  return KERN_SUCCESS;
}

kern_return_t host_statistics64(host_t host, host_flavor_t flavor, host_info64_t info,
                                mach_msg_type_number_t* count) {
  if (host != this_host || flavor != HOST_VM_INFO64 || info == nullptr || count == nullptr)
    return KERN_INVALID_ARGUMENT;
  if (*count < HOST_VM_INFO64_COUNT) return KERN_FAILURE;
  struct sysinfo si;
  if (::sysinfo(&si) != 0) return KERN_FAILURE;
  long const page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return KERN_FAILURE;
  vm_statistics64_data_t stats;
  std::memset(&stats, 0, sizeof stats);
  stats.free_count = static_cast<natural_t>(static_cast<unsigned long long>(si.freeram) *
                                            si.mem_unit / static_cast<unsigned long>(page));
  std::memcpy(info, &stats, sizeof stats);
  *count = HOST_VM_INFO64_COUNT;
  return KERN_SUCCESS;
}

}  // extern "C"

/* Mach host queries on Linux.
 *
 * The library's machine queries are written against the Mach host calls.
 * This layer offers the two it makes, with their results and return codes:
 *
 *   - host_page_size: the page size from sysconf(_SC_PAGESIZE);
 *     KERN_FAILURE when sysconf fails;
 *   - host_statistics64 with HOST_VM_INFO64: the virtual-memory statistics
 *     record, of which Linux fills free_count (sysinfo's free memory in
 *     pages, the figure /proc/meminfo calls MemFree) and leaves every other
 *     count 0; KERN_FAILURE when sysinfo fails or *count is below
 *     HOST_VM_INFO64_COUNT, KERN_INVALID_ARGUMENT for another host, a null
 *     record or another flavor.
 *
 * The only host is mach_host_self(). No call allocates or takes a lock.
 */
#ifndef KU_PLATFORM_MACH_HOST_H
#define KU_PLATFORM_MACH_HOST_H

#include <stdint.h>

#define KU_MACH_HOST_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef int kern_return_t;
typedef unsigned int mach_port_t;
typedef mach_port_t host_t;
typedef unsigned int natural_t;
typedef int integer_t;
typedef uintptr_t vm_size_t;
typedef natural_t mach_msg_type_number_t;
typedef int host_flavor_t;
typedef integer_t* host_info64_t;

#define KERN_SUCCESS 0
#define KERN_INVALID_ADDRESS 1
#define KERN_PROTECTION_FAILURE 2
#define KERN_NO_SPACE 3
#define KERN_INVALID_ARGUMENT 4
#define KERN_FAILURE 5
#define KERN_RESOURCE_SHORTAGE 6
#define KERN_NOT_RECEIVER 7
#define KERN_NO_ACCESS 8

#define HOST_VM_INFO64 4

/* Page counts of the host's virtual memory. */
struct vm_statistics64 {
  natural_t free_count;
  natural_t active_count;
  natural_t inactive_count;
  natural_t wire_count;
  uint64_t zero_fill_count;
  uint64_t reactivations;
  uint64_t pageins;
  uint64_t pageouts;
  uint64_t faults;
  uint64_t cow_faults;
  uint64_t lookups;
  uint64_t hits;
  uint64_t purges;
  natural_t purgeable_count;
  natural_t speculative_count;
};
typedef struct vm_statistics64 vm_statistics64_data_t;

/* The record's size in 32-bit words: 24. */
#define HOST_VM_INFO64_COUNT \
  ((mach_msg_type_number_t)(sizeof(vm_statistics64_data_t) / sizeof(integer_t)))

/* The calling process's host. */
KU_MACH_HOST_API host_t mach_host_self(void);

/* Stores the host's page size in bytes in *page_size. */
KU_MACH_HOST_API kern_return_t host_page_size(host_t host, vm_size_t* page_size);

/* Fills the record of the flavor at info; *count is its capacity in 32-bit
 * words on entry and the words filled on return. */
KU_MACH_HOST_API kern_return_t host_statistics64(host_t host, host_flavor_t flavor,
                                                 host_info64_t info, mach_msg_type_number_t* count);

#ifdef __cplusplus
}
#endif

#endif

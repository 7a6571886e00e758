/*
 * Ties a Mach semaphore's lifetime to the object.
 */
#include "ku/diag/safe_mutex.hpp"

#include <boost/thread/exceptions.hpp>

namespace ku {
namespace diag {
namespace osx {

safe_mutex::safe_mutex() {
  kern_return_t const result = semaphore_create(mach_task_self(), &semaphore_, SYNC_POLICY_FIFO, 0);
  // After this throw the destructor does not run, so a semaphore never created is not destroyed.
  if (result != KERN_SUCCESS) throw boost::thread_resource_error(result, "semaphore_create");
}

safe_mutex::~safe_mutex() { semaphore_destroy(mach_task_self(), semaphore_); }

}  // namespace osx
}  // namespace diag
}  // namespace ku

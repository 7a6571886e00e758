// Pools of fixed-size blocks, pooled or not as the memory manager says.
//
//   std::unique_ptr<ku::mem::managed_pool> pool = ku::mem::create_managed_pool(48, 1024);
//   void* block = pool->malloc();     // null when memory is exhausted
//   pool->free(block);
//   pool->release_memory();           // give wholly free segments back
//
// With the manager's `pooling` feature on (the release default), blocks are
// carved from segments that grow geometrically and whole free segments can
// be given back; with it off, every block is its own operator new, so that
// memory tools (leak sessions, valgrind) see each one. A pool takes no lock:
// one thread at a time, or the caller's lock.
#ifndef KU_MEM_MANAGED_POOL_HPP
#define KU_MEM_MANAGED_POOL_HPP

#include "ku/config.hpp"

#include <boost/noncopyable.hpp>

#include <cstddef>
#include <memory>

namespace ku {
namespace mem {

class KU_API managed_pool : private boost::noncopyable {
 public:
  virtual ~managed_pool();
  // A block of the pool's size, or null when memory is exhausted.
  virtual void* malloc() = 0;
  // Gives a block of this pool back; null is ignored. Neither a block of
  // another pool nor a second free is detected.
  virtual void free(void* block) = 0;
  // Gives completely free segments back; true when at least one went.
  virtual bool release_memory() = 0;
};

// A pool of blocks of `size` bytes whose first segment holds `count` blocks
// (0 counts as 1). Consults ku::mem::manager::instance(), so it throws
// ku::app::not_initialized_exception outside the library's init cycle.
// A size of 0 throws std::invalid_argument; a size or count whose first
// segment's byte size does not fit a std::size_t throws std::length_error.
KU_API std::unique_ptr<managed_pool> create_managed_pool(std::size_t size, std::size_t count);

}  // namespace mem
}  // namespace ku

#endif

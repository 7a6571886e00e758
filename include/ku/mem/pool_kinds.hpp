// The two kinds of managed pool that ku::mem::create_managed_pool makes.
//
// pooled_pool carves blocks from segments of a Boost.Pool: its free list is
// threaded through the free chunks and kept unordered, so malloc and free
// are constant time; release_memory sorts the list by address in place
// (pool_type::sort) and lets Boost.Pool give back the segments whose chunks
// are all free. heap_pool hands every block to operator new on its own.
#ifndef KU_MEM_POOL_KINDS_HPP
#define KU_MEM_POOL_KINDS_HPP

#include "ku/config.hpp"
#include "ku/mem/managed_pool.hpp"

#include <boost/pool/pool.hpp>

#include <cstddef>

namespace name_this_to_work_around_gdb_bug {

class pooled_pool;

// Segments come from new (std::nothrow) char[] and go back through delete[].
class KU_API pool_type : public boost::pool<boost::default_user_allocator_new_delete> {
 public:
  using boost::pool<boost::default_user_allocator_new_delete>::pool;

  // Sorts a free list (linked through each chunk's first word, null ended)
  // by ascending address and returns its new head. In place: no memory is
  // allocated, and the recursion is as deep as log2 of the list's length.
  static void* sort(void* list) noexcept;

 private:
  friend class pooled_pool;  // sorts the free list in place
};

class KU_API pooled_pool final : public ku::mem::managed_pool {
 public:
  // Chunks of `chunk_size` bytes (a multiple of 8), first segment of `count`
  // chunks (at least 1), segments of at most `max_count` chunks (at least
  // count) once growth has doubled up to it.
  pooled_pool(std::size_t chunk_size, std::size_t count, std::size_t max_count);
  // Gives back every segment, blocks still in use included.
  ~pooled_pool() override;

  void* malloc() override;
  void free(void* block) override;
  bool release_memory() override;

  pool_type const& pool() const noexcept { return pool_; }

 private:
  pool_type pool_;
};

class KU_API heap_pool final : public ku::mem::managed_pool {
 public:
  explicit heap_pool(std::size_t size) noexcept : size_(size) {}
  // Releases nothing: blocks still in use stay valid.
  ~heap_pool() override;

  void* malloc() override;
  void free(void* block) override;
  bool release_memory() override;  // false: there is nothing to give back

 private:
  std::size_t size_;
};

}  // namespace name_this_to_work_around_gdb_bug

#endif

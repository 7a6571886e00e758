// The aligned heap: blocks whose start is a multiple of one alignment (32
// bytes unless QZ_ALIGNED_HEAP_ALIGNMENT says another power of two from 16
// to 32768), for vector storage.
//
//   ku::mem::aligned_heap* heap = ku::mem::aligned_heap::instance;
//   float* v = static_cast<float*>(heap->malloc(n * sizeof(float)));
//   ...
//   heap->free(v);
//
// One heap exists at a time, registered in `instance`; the memory manager
// makes it at start-up. Three kinds, chosen by aligned_heap_create:
//   - alignment 16, no checking: a pass-through to the C library;
//   - a header heap: each block has a 16-byte header below it recording its
//     size, a live mark, its alignment and its distance from the C-library
//     block, so that free and realloc need nothing but the pointer;
//   - with checking, a header heap that validates every pointer it is given
//     and every block it hands out, and ends the process with a report (on
//     standard error and in the fatal-error log) for a bad one.
// malloc, calloc and realloc return null when memory or the size runs out.
// Blocks are not tied to the heap object: a block made by a heap of an
// earlier init cycle may be freed or reallocated by the current one, whatever
// its kind or alignment (once a header heap has existed, the pass-through
// kind is not made again).
//
// The operations are as thread-safe as the C library's allocator; `instance`
// is set and cleared at start-up and shut-down only.
#ifndef KU_MEM_ALIGNED_HEAP_HPP
#define KU_MEM_ALIGNED_HEAP_HPP

#include "ku/config.hpp"

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>

namespace ku {
namespace mem {

class KU_API aligned_heap : public boost::noncopyable {
 public:
  // The registered heap, null while there is none.
  static aligned_heap* instance;

  // Registers this heap; a second heap while one is registered ends the process.
  aligned_heap();
  // Unregisters it.
  virtual ~aligned_heap();

  // Returns when p is a valid block of this heap; reports and ends the
  // process otherwise (the pass-through heap checks the alignment only).
  virtual void check(void const* p) = 0;
  // A block of at least n bytes, or null; 0 bytes give a block too.
  virtual void* malloc(std::size_t n) = 0;
  // A zeroed block of count * size bytes, or null (also when the product overflows).
  virtual void* calloc(std::size_t count, std::size_t size) = 0;
  // A block of at least n bytes with p's contents, or null with p untouched.
  // A header heap never shrinks a block: it returns p when n fits. Null p
  // is malloc(n).
  virtual void* realloc(void* p, std::size_t n) = 0;
  // Releases a block; null is ignored.
  virtual void free(void* p) = 0;
  virtual std::size_t alignment() const = 0;
};

namespace detail {

using aligned_heap_ptr_type = boost::shared_ptr<aligned_heap>;

// Makes and registers the heap: the checking header heap when debug is set,
// else a header heap when the alignment is above 16, else the pass-through
// heap. The heap unregisters itself when the last reference goes.
KU_API aligned_heap_ptr_type aligned_heap_create(bool debug);

// 32.
KU_API std::size_t default_vector_alignment();

}  // namespace detail
}  // namespace mem
}  // namespace ku

#endif

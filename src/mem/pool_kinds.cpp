#include "ku/mem/pool_kinds.hpp"

#include <functional>
#include <new>

namespace name_this_to_work_around_gdb_bug {

namespace {

void*& next_of(void* chunk) noexcept { return *static_cast<void**>(chunk); }

// Merges two sorted lists by relinking their elements; iterative, so its
// depth does not grow with the lists.
void* merge(void* a, void* b) noexcept {
  void* head = nullptr;
  void** tail = &head;
  while (a != nullptr && b != nullptr) {
    void*& smaller = std::less<void*>()(b, a) ? b : a;
    *tail = smaller;
    tail = &next_of(smaller);
    smaller = next_of(smaller);
  }
  *tail = a != nullptr ? a : b;
  return head;
}

}  // namespace

void* pool_type::sort(void* list) noexcept {
  if (list == nullptr || next_of(list) == nullptr) return list;
  // The slow pointer stops at the middle: the first half keeps the extra
  // element of an odd length. Each half is at most half as long, hence the
  // logarithmic depth.
  void* slow = list;
  for (void* fast = next_of(list); fast != nullptr && next_of(fast) != nullptr;
       fast = next_of(next_of(fast)))
    slow = next_of(slow);
  void* second = next_of(slow);
  next_of(slow) = nullptr;
  second = sort(second);
  void* const first = sort(list);
  return merge(first, second);
}

pooled_pool::pooled_pool(std::size_t chunk_size, std::size_t count, std::size_t max_count)
    : pool_(chunk_size, count, max_count) {}

pooled_pool::~pooled_pool() = default;  // boost::pool purges every segment

void* pooled_pool::malloc() { return pool_.ordered_malloc(); }

void pooled_pool::free(void* block) {
  if (block != nullptr) pool_.free(block);
}

// Boost.Pool's release_memory walks the segments and the free list side by
// side, so it needs the list in address order.
bool pooled_pool::release_memory() {
  pool_.first = pool_type::sort(pool_.first);
  return pool_.release_memory();
}

heap_pool::~heap_pool() = default;

void* heap_pool::malloc() { return ::operator new(size_, std::nothrow); }

void heap_pool::free(void* block) { ::operator delete(block); }

bool heap_pool::release_memory() { return false; }

}  // namespace name_this_to_work_around_gdb_bug

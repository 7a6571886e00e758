// The factory of managed pools: the memory manager's `pooling` feature picks
// the kind, once, when the pool is made.
#include "ku/mem/managed_pool.hpp"

#include "ku/mem/mem_manager.hpp"
#include "ku/mem/pool_kinds.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace ku {
namespace mem {

managed_pool::~managed_pool() = default;

namespace {

constexpr std::size_t chunk_alignment = 8;
constexpr std::size_t segment_trailer = 16;  // Boost.Pool's next-segment pointer and size
constexpr std::size_t segment_bytes_goal = 0x400000;

std::string describe(std::size_t size, std::size_t count) {
  return "ku::mem::create_managed_pool(" + std::to_string(size) + ", " + std::to_string(count) +
         ")";
}

// Boost.Pool computes a segment's byte size without a check: a size or count
// that overflowed would wrap to a small segment with chunks threaded far
// beyond it. Such pools are refused here instead.
std::unique_ptr<managed_pool> make_pooled(std::size_t size, std::size_t count) {
  std::size_t const max = std::numeric_limits<std::size_t>::max();
  if (size > max - (chunk_alignment - 1))
    throw std::length_error(describe(size, count) + ": the block size cannot be rounded up");
  std::size_t const chunk = (size + chunk_alignment - 1) / chunk_alignment * chunk_alignment;
  std::size_t const first_count = count == 0 ? 1 : count;
  if (first_count > (max - segment_trailer) / chunk)
    throw std::length_error(describe(size, count) +
                            ": the first segment's size does not fit a std::size_t");
  std::size_t const max_count = std::max(segment_bytes_goal / chunk, first_count);
  return std::unique_ptr<managed_pool>(
      new name_this_to_work_around_gdb_bug::pooled_pool(chunk, first_count, max_count));
}

}  // namespace

std::unique_ptr<managed_pool> create_managed_pool(std::size_t size, std::size_t count) {
  // Refused for both kinds, so that the answer does not hang on the options.
  if (size == 0) throw std::invalid_argument(describe(size, count) + ": a block size of 0");
  if (manager::instance().lookup_feature(manager::feature::pooling).enabled())
    return make_pooled(size, count);
  return std::unique_ptr<managed_pool>(new name_this_to_work_around_gdb_bug::heap_pool(size));
}

}  // namespace mem
}  // namespace ku

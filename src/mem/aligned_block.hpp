// The blocks of the aligned header heaps.
//
// A block is carved from one C-library block: for a request of n bytes at
// alignment a, the C library gives rounded(n) + a bytes (rounded to 16,
// and 16 for 0 bytes), the block starts at the first multiple of a at least
// 16 bytes into it, and the 16 bytes below the start hold the header:
//
//   size       u64  usable size, rounded(n)
//   check      u32  live_mark while the block lives, freed_mark once freed
//   alignment  u16  a
//   offset     u16  distance from the C-library block to the start
//
// The C library's blocks are 16-byte aligned, so the start lies 16 to a
// bytes into the C-library block and the header never reaches below it.
//
// Reading a header. The header of a block of ours is read directly. The
// validation of a pointer a caller passes reads a copy taken by the kernel
// (copy_header), which fails instead of faulting when the header's page is
// not readable (a foreign pointer, the unmapped pages of a freed large
// block).
#ifndef KU_SRC_MEM_ALIGNED_BLOCK_HPP
#define KU_SRC_MEM_ALIGNED_BLOCK_HPP

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace ku {
namespace mem {
namespace detail {

constexpr std::size_t native_alignment = 16;
constexpr std::size_t header_size = 16;
constexpr std::uint32_t live_mark = 0xfeedface;
constexpr std::uint32_t freed_mark = 0x01120531;
constexpr std::size_t min_alignment = 16;
constexpr std::size_t max_alignment = 32768;

struct block_header {
  std::uint64_t size;
  std::uint32_t check;
  std::uint16_t alignment;
  std::uint16_t offset;
};
static_assert(sizeof(block_header) == header_size, "the header is 16 bytes");

constexpr bool is_legal_alignment(std::size_t a) {
  return a >= min_alignment && a <= max_alignment && (a & (a - 1)) == 0;
}

// Bit of alignment a in a set of alignments.
constexpr unsigned alignment_bit(std::size_t a) { return 1u << __builtin_ctzl(a); }

// Integer arithmetic: p may be any value a caller passed, null included.
inline block_header* header_of(void const* p) {
  return reinterpret_cast<block_header*>(reinterpret_cast<std::uintptr_t>(p) - header_size);
}

// The header of p, read in place; p must be a block of ours, or a pointer
// whose header page is known to be mapped (the bytes there may belong to
// the allocator, which the sanitizers would not let us read).
block_header load_header(void const* p);

// Copies the header of p into out without touching its memory; false when
// the header's page is not readable.
bool copy_header(void const* p, block_header& out);

inline std::uintptr_t address(void const* p) { return reinterpret_cast<std::uintptr_t>(p); }

// A new block for n bytes at alignment a (zeroed when zeroed is set), or
// null when memory or the size runs out. Inline: it is the default heap's
// whole malloc.
inline void* make_block(std::size_t n, std::size_t a, bool zeroed) {
  std::size_t const rounded = n == 0 ? header_size : (n + 15) & ~std::size_t{15};
  std::size_t const total = rounded + a;
  if (n >= total) return nullptr;  // the rounding wrapped
  void* const raw = zeroed ? std::calloc(total, 1) : std::malloc(total);
  if (raw == nullptr) return nullptr;
  std::uintptr_t const start = (address(raw) + a) & ~(std::uintptr_t{a} - 1);
  void* const p = reinterpret_cast<void*>(start);
  *header_of(p) = block_header{rounded, live_mark, static_cast<std::uint16_t>(a),
                               static_cast<std::uint16_t>(start - address(raw))};
  return p;
}

// Marks the block freed and gives its C-library block back.
inline void free_block(void* p) {
  block_header* const h = header_of(p);
  h->check = freed_mark;
  std::free(static_cast<char*>(p) - h->offset);
}

// Moves the block into a new one for n bytes when it does not fit or was
// made at another alignment than a; null, with p kept, when the new block
// cannot be made.
void* realloc_block(void* p, std::size_t n, std::size_t a);

// Moves a C-library block into a new block for n bytes at alignment a.
void* realloc_plain_block(void* p, std::size_t n, std::size_t a);

// The conditions on p that need no header read: a multiple of 16, at least
// 16, and a header outside page zero.
bool header_addressable(void const* p);

// The header's conditions: live, a size above 15 and a multiple of 16, a
// legal alignment among accepted_alignments (a set of alignment bits), p a
// multiple of it, and an offset from 16 to the alignment in steps of 16.
bool header_valid(void const* p, block_header const& h, unsigned accepted_alignments);

// The alignments of every heap made in this process (a set of bits), and
// whether one of them was the pass-through heap.
unsigned heap_alignments_made();
bool pass_through_heap_made();
bool header_heap_made();
void record_heap(std::size_t alignment, bool pass_through);

}  // namespace detail
}  // namespace mem
}  // namespace ku

#endif

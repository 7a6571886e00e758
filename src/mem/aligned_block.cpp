#include "aligned_block.hpp"

#include "ku/mem/page.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ku {
namespace mem {
namespace detail {

namespace {

KU_CONSTINIT std::atomic<unsigned> alignments_made{0};
KU_CONSTINIT std::atomic<bool> pass_through_made{false};
KU_CONSTINIT std::atomic<bool> header_made{false};

// Whether the page holding the header is mapped, for a host whose kernel
// refuses the copy call (a seccomp filter): mincore fails for unmapped pages.
bool header_page_mapped(void const* p) {
  unsigned char resident;
  void* page = const_cast<void*>(get_page(header_of(p)));
  return ::mincore(page, 1, &resident) == 0;
}

}  // namespace

__attribute__((no_sanitize_address, no_sanitize_thread)) block_header load_header(
    void const* p) {
  block_header const volatile* h = header_of(p);
  return block_header{h->size, h->check, h->alignment, h->offset};
}

bool copy_header(void const* p, block_header& out) {
  int const saved_errno = errno;
  iovec local{&out, header_size};
  iovec remote{header_of(p), header_size};
  ssize_t const copied = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  bool readable = copied == static_cast<ssize_t>(header_size);
  if (copied < 0 && errno != EFAULT) {
    readable = header_page_mapped(p);
    if (readable) out = load_header(p);
  }
  errno = saved_errno;
  return readable;
}

void* realloc_block(void* p, std::size_t n, std::size_t a) {
  block_header const h = load_header(p);
  if (n <= h.size && h.alignment == a) return p;
  void* const moved = make_block(n, a, false);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, p, std::min<std::size_t>(h.size, n));
  free_block(p);
  return moved;
}

void* realloc_plain_block(void* p, std::size_t n, std::size_t a) {
  void* const moved = make_block(n, a, false);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, p, std::min(::malloc_usable_size(p), n));
  std::free(p);
  return moved;
}

bool header_addressable(void const* p) {
  return address(p) % native_alignment == 0 && address(p) >= header_size &&
         get_page(header_of(p)) != nullptr;
}

bool header_valid(void const* p, block_header const& h, unsigned accepted_alignments) {
  return h.check == live_mark && h.size > 15 && h.size % 16 == 0 &&
         is_legal_alignment(h.alignment) && (alignment_bit(h.alignment) & accepted_alignments) &&
         address(p) % h.alignment == 0 && h.offset >= 16 && h.offset <= h.alignment &&
         h.offset % 16 == 0;
}

unsigned heap_alignments_made() { return alignments_made.load(std::memory_order_acquire); }
bool pass_through_heap_made() { return pass_through_made.load(std::memory_order_acquire); }
bool header_heap_made() { return header_made.load(std::memory_order_acquire); }

void record_heap(std::size_t alignment, bool pass_through) {
  alignments_made.fetch_or(alignment_bit(alignment), std::memory_order_acq_rel);
  (pass_through ? pass_through_made : header_made).store(true, std::memory_order_release);
}

}  // namespace detail
}  // namespace mem
}  // namespace ku

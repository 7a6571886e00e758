#include "aligned_block.hpp"

#include "ku/mem/page.hpp"

#include <fcntl.h>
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

// The C library's main heap lies between the start of the program break
// (start_brk in /proc/self/stat) and the current break, all of it mapped and
// writable: a header there is read directly, sparing the kernel copy for
// the main arena's blocks. (A header in pages that another thread's free
// gives back at this very moment is a block freed twice, racing the trim:
// the one case this misses.) Read once, without allocating; 1 when unknown.
KU_CONSTINIT std::atomic<std::uintptr_t> break_start{0};

std::uintptr_t read_break_start() {
  char text[1024];
  int const fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  ssize_t const length = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
  if (fd >= 0) ::close(fd);
  if (length <= 0) return 1;
  text[length] = '\0';
  char const* field = std::strrchr(text, ')');  // the command name may hold anything
  // Fields after the name start at the third; start_brk is the 47th.
  for (int n = 3; field != nullptr && n <= 47; ++n) {
    field = std::strchr(field + 1, ' ');
    if (field != nullptr && n == 47) return std::strtoull(field + 1, nullptr, 10);
  }
  return 1;
}

bool in_break_heap(void const* header) {
  std::uintptr_t start = break_start.load(std::memory_order_relaxed);
  if (start == 0) {
    start = read_break_start();
    if (start == 0) start = 1;
    break_start.store(start, std::memory_order_relaxed);
  }
  std::uintptr_t const first = reinterpret_cast<std::uintptr_t>(header);
  std::uintptr_t const current_break = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  return start > 1 && first >= start && first + header_size <= current_break;
}

// Whether the page holding the header is mapped, for a host whose kernel
// refuses the copy call (a seccomp filter): mincore fails for unmapped pages.
bool header_page_mapped(void const* p) {
  unsigned char resident;
  void* page = const_cast<void*>(get_page(header_of(p)));
  return ::mincore(page, 1, &resident) == 0;
}

}  // namespace

__attribute__((no_sanitize_address, no_sanitize_thread)) block_header load_header(void const* p) {
  block_header const volatile* h = header_of(p);
  return block_header{h->size, h->check, h->alignment, h->offset};
}

bool copy_header(void const* p, block_header& out) {
  if (in_break_heap(header_of(p))) {
    out = load_header(p);
    return true;
  }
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

#include "aligned_block.hpp"
#include "ku/diag/terminate.hpp"
#include "ku/mem/aligned_heap.hpp"
#include "ku/mem/page.hpp"

#include <boost/current_function.hpp>
#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace ku {
namespace mem {

aligned_heap* aligned_heap::instance = nullptr;

aligned_heap::aligned_heap() {
  if (instance != nullptr) {
    diag::terminate("!instance", "mem/alignment", __LINE__, BOOST_CURRENT_FUNCTION);
    return;  // reports are off: the registered heap stays
  }
  instance = this;
}

aligned_heap::~aligned_heap() {
  if (instance == nullptr) {
    diag::terminate("instance", "mem/alignment", __LINE__, BOOST_CURRENT_FUNCTION);
    return;
  }
  if (instance == this) instance = nullptr;
}

namespace detail {

namespace {

constexpr std::size_t vector_alignment = 32;
static_assert(is_legal_alignment(vector_alignment), "the default alignment is legal");

char const* const short_passed_message =
    "The pointer passed to '%1%' is invalid\n"
    "and does not appear to have come from any of the following routines:\n"
    "  vector_malloc, vector_calloc, vector_realloc\n"
    "  zqMalloc*, zqCalloc*, zqRealloc*\n"
    "\n"
    "This suggests one of the following has happened:\n"
    "  - the pointer came from an incompatible allocator (e.g. new, malloc, nqMalloc)\n"
    "  - the pointer didn't come from any allocator (e.g. the stack, uninitialized memory)\n"
    "  - a memory corruption destroyed the pointer\n";

char const* const full_passed_message =
    "The pointer passed to '%1%' is invalid\n"
    "and does not appear to have come from any of the following routines:\n"
    "  vector_malloc, vector_calloc, vector_realloc\n"
    "  zqMalloc*, zqCalloc*, zqRealloc*\n"
    "\n"
    "This suggests one of the following has happened:\n"
    "  - the pointer has already been freed\n"
    "  - the pointer came from an incompatible allocator (e.g. new, malloc, nqMalloc)\n"
    "  - the pointer didn't come from any allocator (e.g. the stack, uninitialized memory)\n"
    "  - a memory corruption destroyed the pointer or its header\n";

char const* const returned_message =
    "The pointer returned from '%1%' is invalid.\n"
    "\n"
    "This suggests one of the following has happened\n"
    "  - the alignment of the OS allocator (malloc) has changed\n"
    "  - a memory corruption destroyed the pointer or its header\n";

struct number_pair {
  std::uint64_t value;
};

std::ostream& operator<<(std::ostream& out, number_pair n) {
  return out << std::dec << n.value << " (" << std::hex << n.value << std::dec << ")";
}

// Writes the report and ends the process. Returns when fatal-error reports
// are off; throws under the test hook. The header's fields are shown only
// when it lies readable in p's own page; nothing else of it is read.
void error(void const* header_address, std::size_t alignment, void const* p, std::size_t size,
           boost::format const& message) {
  std::stringstream report;
  report.setf(std::ios_base::showbase);
  report << message << std::endl;
  report << "THIS DATA IS FOR INTERNAL DIAGNOSTIC PURPOSES ONLY" << std::endl;
  report << "PID:               " << ::getpid() << std::endl;
  report << "NATIVE ALIGNMENT:  " << number_pair{native_alignment} << std::endl;
  report << "REQ ALIGNMENT:     " << number_pair{alignment} << std::endl;
  report << "ALIGNED POINTER:   " << p << std::endl;
  report << "REQ SIZE:          " << number_pair{size} << std::endl;
  report << "HEADER ADDRESS:    " << header_address << std::endl;
  report << "HEADER SIZE:       " << number_pair{header_size} << std::endl;
  block_header h{};
  void const* const header_page = get_page(header_address);
  if (address(p) % native_alignment == 0 && header_page != nullptr && header_page == get_page(p) &&
      copy_header(p, h)) {
    void const* const unaligned = static_cast<char const*>(p) - h.offset;
    report << "UNALIGNED POINTER: " << unaligned << std::endl;
    report << "HEADER->SIZE:      " << number_pair{h.size} << std::endl;
    report << "HEADER->CHECK:     " << number_pair{h.check} << std::endl;
    report << "HEADER->ALIGNMENT: " << number_pair{h.alignment} << std::endl;
    report << "HEADER->OFFSET:    " << number_pair{h.offset} << std::endl;
  } else {
    report << "HEADER DATA:       INACCESSIBLE" << std::endl;
  }
  diag::terminate(report, "mem/alignment", __LINE__, BOOST_CURRENT_FUNCTION);
}

void const* header_address_of(void const* p) { return header_of(p); }

class aligned_heap_base : public aligned_heap {
 public:
  explicit aligned_heap_base(std::size_t alignment) : alignment_(alignment) {}
  std::size_t alignment() const override { return alignment_; }

 protected:
  // Reports p with the full passed message for routine.
  void report_passed(void const* p, char const* routine, std::size_t size) const {
    error(header_address_of(p), alignment_, p, size, boost::format(full_passed_message) % routine);
  }

  // Whether p, a pointer a caller passed, is a valid block at one of the
  // accepted alignments; its header is read only when readable.
  static bool valid_passed(void const* p, unsigned accepted_alignments, block_header& h) {
    return header_addressable(p) && copy_header(p, h) && header_valid(p, h, accepted_alignments);
  }

  // Whether p, a pointer that failed validation, is a C-library block of a
  // pass-through heap of an earlier init cycle: such a heap existed, and the
  // 16 bytes below p are no header of ours (neither live nor freed, or not
  // readable, as below some allocators' first block of a region).
  static bool plain_block_of_earlier_heap(void const* p) {
    block_header h;
    return pass_through_heap_made() && header_addressable(p) &&
           (!copy_header(p, h) || (h.check != live_mark && h.check != freed_mark));
  }

 private:
  std::size_t const alignment_;
};

// Alignment 16: the C library's blocks already have it.
class os_ops : public aligned_heap_base {
 public:
  using aligned_heap_base::aligned_heap_base;

  void check(void const* p) override {
    if (address(p) % alignment() != 0)
      error(nullptr, alignment(), p, 0, boost::format(short_passed_message) % "vector_check");
  }
  void* malloc(std::size_t n) override { return std::malloc(n); }
  void* calloc(std::size_t count, std::size_t size) override { return std::calloc(count, size); }
  void* realloc(void* p, std::size_t n) override { return std::realloc(p, n); }
  void free(void* p) override { std::free(p); }
};

// Header blocks, trusted: only check validates, and only when the header's
// alignment is not the heap's.
class aligned_ops : public aligned_heap_base {
 public:
  // Only a heap made before this one can have left C-library blocks behind.
  explicit aligned_ops(std::size_t alignment)
      : aligned_heap_base(alignment), plain_blocks_possible_(pass_through_heap_made()) {}

  void check(void const* p) override {
    block_header h;
    if (header_addressable(p) && copy_header(p, h) && h.alignment == alignment()) return;
    if (!valid_passed(p, alignment_bit(alignment()), h)) report_passed(p, "vector_check", 0);
  }
  void* malloc(std::size_t n) override { return make_block(n, alignment(), false); }
  void* calloc(std::size_t count, std::size_t size) override {
    std::size_t n;
    if (__builtin_mul_overflow(count, size, &n)) return nullptr;
    return make_block(n, alignment(), true);
  }
  void* realloc(void* p, std::size_t n) override {
    if (p == nullptr) return malloc(n);
    if (is_plain_block(p)) return realloc_plain_block(p, n, alignment());
    return realloc_block(p, n, alignment());
  }
  void free(void* p) override {
    if (p == nullptr) return;
    if (is_plain_block(p))
      std::free(p);
    else
      free_block(p);
  }

 private:
  // A block of an earlier pass-through heap: no live mark below it (the C
  // library's size word never holds it: its bit 3 is always clear). Copied,
  // since another allocator may have nothing readable there.
  bool is_plain_block(void const* p) const {
    block_header h;
    return plain_blocks_possible_ && (!copy_header(p, h) || h.check != live_mark);
  }

  bool const plain_blocks_possible_;
};

// Header blocks, validated on every call. A pointer passed to free or
// realloc may be a block of an earlier heap of another alignment, or a
// C-library block of an earlier pass-through heap; check accepts only this
// heap's blocks. After a report that returns, the bad pointer is left alone.
class debug_ops : public aligned_heap_base {
 public:
  using aligned_heap_base::aligned_heap_base;

  void check(void const* p) override {
    block_header h;
    if (!valid_passed(p, alignment_bit(alignment()), h)) report_passed(p, "vector_check", 0);
  }
  void* malloc(std::size_t n) override {
    return validated_result(make_block(n, alignment(), false), "vector_malloc", n);
  }
  void* calloc(std::size_t count, std::size_t size) override {
    std::size_t n;
    if (__builtin_mul_overflow(count, size, &n)) return nullptr;
    return validated_result(make_block(n, alignment(), true), "vector_calloc", n);
  }
  void* realloc(void* p, std::size_t n) override {
    if (p == nullptr) return malloc(n);
    block_header h;
    if (!valid_passed(p, heap_alignments_made(), h)) {
      if (plain_block_of_earlier_heap(p))
        return validated_result(realloc_plain_block(p, n, alignment()), "vector_realloc", n);
      report_passed(p, "vector_realloc", n);
      return nullptr;
    }
    return validated_result(realloc_block(p, n, alignment()), "vector_realloc", n);
  }
  void free(void* p) override {
    if (p == nullptr) return;
    block_header h;
    if (valid_passed(p, heap_alignments_made(), h))
      free_block(p);
    else if (plain_block_of_earlier_heap(p))
      std::free(p);
    else
      report_passed(p, "vector_free", 0);
  }

 private:
  // A block this heap just made: its header is ours to read.
  void* validated_result(void* p, char const* routine, std::size_t size) const {
    if (p != nullptr &&
        !(header_addressable(p) && header_valid(p, load_header(p), alignment_bit(alignment()))))
      error(header_address_of(p), alignment(), p, size, boost::format(returned_message) % routine);
    return p;
  }
};

std::size_t requested_alignment() {
  char const* const text = std::getenv("QZ_ALIGNED_HEAP_ALIGNMENT");
  if (text == nullptr) return vector_alignment;
  try {
    unsigned long const a = boost::lexical_cast<unsigned long>(text);
    if (is_legal_alignment(a)) return a;
  } catch (boost::bad_lexical_cast const&) {
  }
  return vector_alignment;
}

}  // namespace

aligned_heap_ptr_type aligned_heap_create(bool debug) {
  std::size_t const a = requested_alignment();
  aligned_heap_ptr_type heap;
  // The pass-through kind cannot free header blocks, so it is not made once
  // a header heap has existed; a header heap of alignment 16 serves instead.
  bool const pass_through = !debug && a == 16 && !header_heap_made();
  if (debug)
    heap.reset(new debug_ops(a));
  else if (pass_through)
    heap.reset(new os_ops(a));
  else
    heap.reset(new aligned_ops(a));
  record_heap(a, pass_through);
  return heap;
}

std::size_t default_vector_alignment() { return vector_alignment; }

}  // namespace detail
}  // namespace mem
}  // namespace ku

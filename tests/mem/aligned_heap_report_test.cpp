// The aligned heap's reports on bad pointers: what is caught, the report's
// text, pointers whose header cannot be read, and what the heap does when
// the report returns.
#include "aligned_heap_support.hpp"
#include "support/child_stderr.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace {

using ku_test::make_heap;
using ku_test::reports;

char const* const passed_check =
    "The pointer passed to 'vector_check' is invalid\n"
    "and does not appear to have come from any of the following routines:\n"
    "  vector_malloc, vector_calloc, vector_realloc\n"
    "  zqMalloc*, zqCalloc*, zqRealloc*\n"
    "\n"
    "This suggests one of the following has happened:\n"
    "  - the pointer has already been freed\n"
    "  - the pointer came from an incompatible allocator (e.g. new, malloc, nqMalloc)\n"
    "  - the pointer didn't come from any allocator (e.g. the stack, uninitialized memory)\n"
    "  - a memory corruption destroyed the pointer or its header\n";

std::string pointer_text(void const* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

// Two pages: the first not readable, the second readable.
struct guarded_pages {
  guarded_pages() {
    base = static_cast<char*>(
        ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ::mprotect(base, page, PROT_NONE);
  }
  ~guarded_pages() { ::munmap(base, 2 * page); }
  std::size_t const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  char* base;
};

TEST(AlignedHeapReport, TellsEverythingAboutABlockOfAnotherAlignment) {
  void* block;
  {
    auto const wide = make_heap("64", false);
    block = wide->malloc(100);
  }
  auto const outcome = ku_test::run_in_child([block] { make_heap(nullptr, true)->check(block); });
  EXPECT_TRUE(outcome.aborted());
  std::string const& text = outcome.stderr_text;
  std::uintptr_t const offset = ku_test::header_of(block).offset;
  std::ostringstream expected;
  expected << passed_check << "\n"
           << "THIS DATA IS FOR INTERNAL DIAGNOSTIC PURPOSES ONLY\n"
           << "PID:               ";
  EXPECT_NE(text.find(expected.str()), std::string::npos) << text;
  std::ostringstream tail;
  tail << "\nNATIVE ALIGNMENT:  16 (0x10)\n"
       << "REQ ALIGNMENT:     32 (0x20)\n"
       << "ALIGNED POINTER:   " << pointer_text(block) << "\n"
       << "REQ SIZE:          0 (0)\n"
       << "HEADER ADDRESS:    " << pointer_text(static_cast<char*>(block) - 16) << "\n"
       << "HEADER SIZE:       16 (0x10)\n"
       << "UNALIGNED POINTER: " << pointer_text(static_cast<char*>(block) - offset) << "\n"
       << "HEADER->SIZE:      112 (0x70)\n"
       << "HEADER->CHECK:     4277009102 (0xfeedface)\n"
       << "HEADER->ALIGNMENT: 64 (0x40)\n"
       << "HEADER->OFFSET:    " << offset << " (0x" << std::hex << offset << ")\n";
  EXPECT_NE(text.find(tail.str()), std::string::npos) << text;
  EXPECT_NE(text.find("file mem/alignment"), std::string::npos) << text;
  make_heap("64", false)->free(block);
}

TEST(AlignedHeapReport, CatchesWhatEachKindValidates) {
  auto heap = make_heap(nullptr, true);
  void* const block = heap->malloc(40);
  auto* const damaged = static_cast<std::uint32_t*>(heap->malloc(40));
  damaged[-2] = 0xdeadbeef;  // the header's check word
  void* const foreign = std::malloc(64);
  alignas(32) char on_stack[64] = {};
  EXPECT_FALSE(reports([&] { heap->check(block); }));
  EXPECT_TRUE(reports([&] { heap->check(damaged); }));
  EXPECT_TRUE(reports([&] { heap->check(foreign); }));
  EXPECT_TRUE(reports([&] { heap->check(on_stack + 32); }));
  EXPECT_TRUE(reports([&] { heap->check(static_cast<char*>(block) + 8); }));
  EXPECT_TRUE(reports([&] { heap->free(damaged); }));
  EXPECT_TRUE(reports([&] { heap->realloc(damaged, 100); }));
  heap->free(block);
  std::free(foreign);
  damaged[-2] = 0xfeedface;
  heap->free(damaged);
  heap.reset();

  // The trusting header heap compares only the header's alignment, in check.
  heap = make_heap(nullptr, false);
  void* const trusted = heap->malloc(40);
  static_cast<std::uint32_t*>(trusted)[-2] = 0;
  EXPECT_FALSE(reports([&] { heap->check(trusted); }));
  static_cast<std::uint16_t*>(trusted)[-2] = 64;  // the header's alignment
  EXPECT_TRUE(reports([&] { heap->check(trusted); }));
  EXPECT_TRUE(reports([&] { heap->check(reinterpret_cast<void*>(8)); }));
  static_cast<std::uint16_t*>(trusted)[-2] = 32;
  static_cast<std::uint32_t*>(trusted)[-2] = 0xfeedface;
  heap->free(trusted);
}

TEST(AlignedHeapReport, ThePassThroughHeapChecksTheAlignmentOnly) {
  auto const heap = make_heap("16", false);
  ASSERT_EQ(ku_test::kind_of(*heap), "os_ops") << "needs a process of its own";
  auto const outcome = ku_test::run_in_child(
      [&heap] { heap->check(reinterpret_cast<char*>(heap->malloc(64)) + 8); });
  EXPECT_TRUE(outcome.aborted());
  EXPECT_NE(outcome.stderr_text.find("  - the pointer came from an incompatible allocator (e.g. "
                                     "new, malloc, nqMalloc)\n  - the pointer didn't come"),
            std::string::npos)
      << "the short message has no line on freed pointers";
  EXPECT_NE(outcome.stderr_text.find("HEADER ADDRESS:    0\nHEADER SIZE:       16 (0x10)\n"
                                     "HEADER DATA:       INACCESSIBLE\n"),
            std::string::npos)
      << outcome.stderr_text;
}

TEST(AlignedHeapReport, AHeaderThatCannotBeReadIsNeverRead) {
  guarded_pages pages;
  char* const unmapped = static_cast<char*>(
      ::mmap(nullptr, pages.page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ::munmap(unmapped, pages.page);
  struct {
    void const* pointer;
    char const* what;
  } const cases[] = {
      {nullptr, "null"},
      {reinterpret_cast<void const*>(8), "below 16"},
      {reinterpret_cast<void const*>(16), "header in page zero"},
      {pages.base + pages.page + 24, "not a multiple of 16"},
      {pages.base + pages.page, "header on an unreadable page"},
      {unmapped + 32, "header on an unmapped page"},
  };
  for (auto const& c : cases) {
    for (bool debug : {true, false}) {
      auto const outcome =
          ku_test::run_in_child([&] { make_heap(nullptr, debug)->check(c.pointer); });
      EXPECT_TRUE(outcome.aborted()) << c.what << ": status " << outcome.status;
      EXPECT_NE(outcome.stderr_text.find("HEADER DATA:       INACCESSIBLE\n"), std::string::npos)
          << c.what << "\n"
          << outcome.stderr_text;
      EXPECT_EQ(outcome.stderr_text.find("HEADER->"), std::string::npos) << c.what;
    }
  }
}

TEST(AlignedHeapReport, AReportThatReturnsLeavesTheBadPointerAlone) {
  auto const heap = make_heap(nullptr, true);
  guarded_pages pages;
  ku::test::set_terminate_disabled(true);
  void* const freed = heap->malloc(64);
  heap->free(freed);
  heap->free(freed);  // the C library would abort on a second free
  EXPECT_EQ(heap->realloc(freed, 500), nullptr);
  void* const large = heap->malloc(4 << 20);  // its pages go back to the system when freed
  heap->free(large);
  heap->free(large);
  EXPECT_EQ(heap->realloc(large, 10), nullptr);
  heap->free(pages.base + pages.page);
  EXPECT_EQ(heap->realloc(pages.base + pages.page, 10), nullptr);
  heap->check(pages.base + pages.page);
  ku::test::set_terminate_disabled(false);
  void* const fine = heap->malloc(64);
  heap->check(fine);
  heap->free(fine);
}

}  // namespace

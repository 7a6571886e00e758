// Register contexts: the dump's layout and register mapping, contexts taken
// from a real signal, comparison of images, and capture from a context.
#include "ku/diag/thread_context.hpp"

#include "ku/diag/stacktrace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>

using ku::diag::thread_context;

namespace {

// Checks contexts made from a hand-numbered ucontext, from a real signal and from the running
// thread, mostly through the text that dump_of returns. Numbered registers make the whole dump
// predictable, so a swapped register shows. Live registers have no known values, so those tests
// check the layout, the code segment and how close the stack pointer lies to a local variable. The
// signal test passes its data through two global contexts, which the handler fills before raise
// returns.
std::string dump_of(thread_context const& ctx) {
  std::ostringstream os;
  ctx.format(os);
  return os.str();
}

// A ucontext whose general registers hold their own slot number in every byte
// position that matters, so each dump item shows where it was read.
ucontext_t numbered_ucontext() {
  ucontext_t uc;
  // Zeroing the whole struct makes two of these equal wherever a test does not change them.
  std::memset(&uc, 0, sizeof uc);
  // The value is 0x1000 plus the slot: RAX is slot 13 and reads 100d, RBX is slot 11 and reads
  // 100b.
  for (int i = 0; i < NGREG; ++i) uc.uc_mcontext.gregs[i] = 0x1000 + i;
  uc.uc_mcontext.gregs[REG_CSGSFS] = 0x002b000300020001;  // SS 2b, FS 3, GS 2, CS 1
  // A pointer to the struct's own __fpregs_mem would not follow when the struct is copied, so
  // tests that need it set it on their own object.
  uc.uc_mcontext.fpregs = nullptr;
  return uc;
}

TEST(ThreadContext, EmptyIsFalseAndFormatsAsEmpty) {
  thread_context const ctx;
  EXPECT_FALSE(ctx);
  EXPECT_EQ("(empty)\n", dump_of(ctx));
  // Two empty contexts compare as equal.
  EXPECT_TRUE(ctx.compare_data(thread_context()));
}

TEST(ThreadContext, DumpPlacesEachRegister) {
  ucontext_t const uc = numbered_ucontext();
  thread_context const ctx(&uc);
  ASSERT_TRUE(ctx);
  // Builds the expected 16 digits from the slot number, apart from the code under test.
  auto hex = [](int slot) {
    std::ostringstream os;
    os << std::hex << std::setw(16) << std::setfill('0') << 0x1000 + slot;
    return os.str();
  };
  std::string const expected =
      "  RAX = " + hex(REG_RAX) + "  RBX = " + hex(REG_RBX) + "\n" + "  RCX = " + hex(REG_RCX) +
      "  RDX = " + hex(REG_RDX) + "\n" + "  RSP = " + hex(REG_RSP) + "  RBP = " + hex(REG_RBP) +
      "\n" + "  RSI = " + hex(REG_RSI) + "  RDI = " + hex(REG_RDI) + "\n" + "\n" +
      "   R8 = " + hex(REG_R8) + "   R9 = " + hex(REG_R9) + "\n" + "  R10 = " + hex(REG_R10) +
      "  R11 = " + hex(REG_R11) + "\n" + "  R12 = " + hex(REG_R12) + "  R13 = " + hex(REG_R13) +
      "\n" + "  R14 = " + hex(REG_R14) + "  R15 = " + hex(REG_R15) + "\n" + "\n" +
      "  RIP = " + hex(REG_RIP) + "  RFL = " + hex(REG_EFL) + "\n" + "\n" +
      "   CS = 0000000000000001   FS = 0000000000000003   GS = 0000000000000002\n";
  EXPECT_EQ(expected, dump_of(ctx));
}

TEST(ThreadContext, DumpIgnoresCallerLayoutAndLeavesDecimalBlankFill) {
  ucontext_t const uc = numbered_ucontext();
  thread_context const ctx(&uc);
  std::ostringstream os;
  // Each setting would spoil the dump if it leaked in: octal digits, an 0x prefix, dots for zeros.
  // Upper case is the one that may show, as in 100D.
  os << std::left << std::showbase << std::oct << std::setfill('.') << std::uppercase;
  ctx.format(os);
  std::string const text = os.str();
  // The first name is padded with the caller's fill, every later one with blanks.
  EXPECT_EQ(" .RAX = 000000000000100D  RBX = 000000000000100B\n",
            text.substr(0, text.find('\n') + 1));
  // The caller's octal base and dot fill are not restored, but its left alignment is.
  EXPECT_EQ(std::ios_base::dec, os.flags() & std::ios_base::basefield);
  EXPECT_EQ(' ', os.fill());
  EXPECT_TRUE(os.flags() & std::ios_base::left);
}

TEST(ThreadContext, NullUcontextIsRefusedAndChangesNothing) {
  ucontext_t const uc = numbered_ucontext();
  thread_context ctx(&uc);
  thread_context const before = ctx;
  // set_data refuses null and keeps the old registers, whereas fill below refuses it and leaves
  // the context empty.
  EXPECT_FALSE(ctx.set_data(nullptr));
  EXPECT_TRUE(ctx.compare_data(before));
  EXPECT_FALSE(thread_context(nullptr));
  EXPECT_FALSE(ctx.fill(nullptr));
  EXPECT_FALSE(ctx);
}

TEST(ThreadContext, ImageHoldsNoPointerIntoTheUcontext) {
  ucontext_t a = numbered_ucontext();
  ucontext_t b = numbered_ucontext();
  // The two pointers differ although the data behind them is the same, so equality shows that the
  // address is not compared.
  a.uc_mcontext.fpregs = &a.__fpregs_mem;
  b.uc_mcontext.fpregs = &b.__fpregs_mem;
  a.__fpregs_mem.mxcsr = b.__fpregs_mem.mxcsr = 0x1f80;
  thread_context const from_a(&a), from_b(&b);
  EXPECT_TRUE(from_a.compare_data(from_b));
  // One changed bit in the floating-point state must be noticed, so the data behind the pointer
  // does count.
  b.__fpregs_mem.mxcsr = 0x1f81;
  EXPECT_FALSE(from_a.compare_data(thread_context(&b)));
  b = numbered_ucontext();
  b.uc_mcontext.gregs[REG_R15] ^= 1;
  EXPECT_FALSE(from_a.compare_data(thread_context(&b)));
}

// Global because a signal handler takes no argument of the test's own. Both are filled from one
// ucontext and must come out equal.
thread_context fault_context;
thread_context fault_context_again;
extern "C" void keep_fault_context(int, siginfo_t*, void* uc) {
  auto const* u = static_cast<ucontext_t const*>(uc);
  fault_context.fill(u);
  fault_context_again.fill(u);
}

TEST(ThreadContext, FilledFromARealSignal) {
  struct sigaction action = {};
  action.sa_sigaction = &keep_fault_context;
  // Without SA_SIGINFO the handler would not be given the ucontext as its third argument.
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR2, &action, nullptr));
  // raise returns after the handler has run on this thread, so both contexts are ready below.
  raise(SIGUSR2);
  ASSERT_TRUE(fault_context);
  EXPECT_TRUE(fault_context.compare_data(fault_context_again));
  std::string const dump = dump_of(fault_context);
  // The kernel's 64-bit user code segment.
  EXPECT_NE(std::string::npos, dump.find("   CS = 0000000000000033")) << dump;
  thread_context captured;
  ASSERT_TRUE(captured.fill_captured());
  EXPECT_FALSE(captured.compare_data(fault_context));
}

TEST(ThreadContext, CapturedRegistersAreThisThreads) {
  thread_context ctx;
  ASSERT_TRUE(ctx.fill_captured());
  std::string const dump = dump_of(ctx);
  // Each item is a blank, the name in 4 columns, " = " and 16 hex digits.
  auto const is_item_row = [](std::string const& row) {
    // An item is 1 + 4 + 3 + 16 = 24 characters, so two make a row of 48 and three a row of 72.
    if (row.size() != 48 && row.size() != 72) return false;
    for (std::size_t at = 0; at < row.size(); at += 24) {
      std::string const item = row.substr(at, 24);
      if (item[0] != ' ' || item.substr(5, 3) != " = " ||
          item.find_first_not_of("0123456789abcdef", 8) != std::string::npos)
        return false;
    }
    return true;
  };
  std::istringstream lines(dump);
  std::string line;
  int rows = 0, empty = 0;
  while (std::getline(lines, line)) {
    ++rows;
    if (line.empty())
      ++empty;
    else
      EXPECT_TRUE(is_item_row(line)) << line;
  }
  // Rows of 4, 4, 1 and 1 with three empty ones between them make 13.
  EXPECT_EQ(13, rows);
  EXPECT_EQ(3, empty);
  int local = 0;
  std::size_t const at = dump.find("RSP = ");
  // Skips the 6 characters of "RSP = " to reach the digits.
  auto const rsp = std::stoull(dump.substr(at + 6, 16), nullptr, 16);
  auto const here = reinterpret_cast<std::uintptr_t>(&local);
  EXPECT_LT(rsp, here + 1);  // the capture ran deeper on this thread's stack
  // The subtraction is unsigned, so a stack pointer above the local would wrap to a huge value and
  // fail here too.
  EXPECT_LT(here - rsp, 64u * 1024) << std::hex << rsp << " vs " << here;
  // Registers glibc does not save read as zero, never as stack garbage.
  EXPECT_NE(std::string::npos, dump.find("RAX = 0000000000000000")) << dump;
}

TEST(ThreadContext, StackCaptureNeedsAValidContext) {
  ucontext_t const uc = numbered_ucontext();
  // A made-up frame, so a trace that was left alone can be told from a new one.
  void const* frames[] = {reinterpret_cast<void const*>(1)};
  ku::diag::basic_stacktrace<16> trace(frames, 1);
  EXPECT_THAT([&] { trace.capture(thread_context(), 0); },
              testing::ThrowsMessage<ku::diag::bad_thread_context>(
                  testing::StrEq("cannot capture stack for empty thread context")));
  EXPECT_EQ(1u, trace.size());
  EXPECT_EQ(frames[0], trace[0]);
  // Made-up registers are enough for the context to count as valid, and the old frame must then be
  // replaced.
  trace.capture(thread_context(&uc), 0);
  EXPECT_GT(trace.size(), 2u);
  EXPECT_NE(frames[0], trace[0]);
}

}  // namespace

// Stack traces: capture, copies, comparison, exchange, ordering and the three
// line formats. Symbolic lines are checked against nm and c++filt.
#include "ku/diag/stacktrace.hpp"

#include "support/run_command.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using ku::diag::basic_stacktrace;
using ku::diag::stacktrace_base;

extern "C" int ku_stacktrace_test_marker(int x);
extern "C" void ku_stacktrace_test_capture(stacktrace_base& t);

extern "C" __attribute__((noinline, used)) int ku_stacktrace_test_marker(int x) {
  return x * 3 + 1;
}

// An exported caller, so that the linker can name frame 1.
extern "C" __attribute__((noinline, used)) void ku_stacktrace_test_capture(stacktrace_base& t) {
  t.capture(0);
  asm volatile("");  // keeps the call from becoming a tail call
}

namespace {

template <std::size_t N>
basic_stacktrace<N> trace_of(std::vector<std::uintptr_t> const& addresses) {
  std::vector<void const*> frames;
  for (auto a : addresses) frames.push_back(reinterpret_cast<void const*>(a));
  return basic_stacktrace<N>(frames.data(), frames.size());
}

std::vector<std::uintptr_t> addresses_of(stacktrace_base const& t) {
  std::vector<std::uintptr_t> out;
  for (auto f : t) out.push_back(reinterpret_cast<std::uintptr_t>(f));
  return out;
}

std::vector<std::uintptr_t> iota_from(std::uintptr_t first, std::size_t n) {
  std::vector<std::uintptr_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(first + i);
  return out;
}

std::string demangled(std::string const& text) { return ku_test::run_command("c++filt", text); }

std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, n) : std::string();
}

std::string formatted(stacktrace_base const& t, void const* start,
                      std::ostream& (*manip)(std::ostream&) = ku::diag::symbolic) {
  std::ostringstream os;
  os << manip;
  t.format(os, start);
  return os.str();
}

std::string symbol_of(void const* address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_sname == nullptr) return "";
  return info.dli_sname;
}

TEST(StacktraceCapture, HoldsTheCallingStackStartingInCapture) {
  basic_stacktrace<48> here;
  ASSERT_GT(here.size(), 2u);
  EXPECT_EQ(48u, here.capacity());
  EXPECT_EQ("ku::diag::stacktrace_base::capture(unsigned long)\n",
            demangled(symbol_of(here[0]) + "\n"));
  here.capture(0);
  ku_stacktrace_test_capture(here);
  EXPECT_EQ("_ZN2ku4diag15stacktrace_base7captureEm", symbol_of(here[0]));
  EXPECT_EQ("ku_stacktrace_test_capture", symbol_of(here[1]));
  // The outermost frames are the process's start, as the linker names them.
  std::string const lines = demangled(formatted(here, nullptr));
  EXPECT_NE(std::string::npos, lines.find(" main+")) << lines;
  EXPECT_NE(std::string::npos, lines.find("testing::Test::Run()+")) << lines;
}

TEST(StacktraceCapture, NeverHoldsMoreThanItsCapacity) {
  basic_stacktrace<48> full;
  basic_stacktrace<2> small;
  EXPECT_EQ(2u, small.size());
  ku_stacktrace_test_capture(full);
  ku_stacktrace_test_capture(small);
  EXPECT_EQ(2u, small.size());
  EXPECT_EQ(full[0], small[0]);
  EXPECT_EQ(full[1], small[1]);
  EXPECT_GT(full.size(), 2u);
}

TEST(StacktraceCopy, OwnsItsFrames) {
  auto source = trace_of<8>({1, 2, 3});
  basic_stacktrace<8> copy(source);
  source = trace_of<8>({9});
  EXPECT_EQ((std::vector<std::uintptr_t>{1, 2, 3}), addresses_of(copy));
  EXPECT_EQ((std::vector<std::uintptr_t>{9}), addresses_of(source));
  auto const* bytes = reinterpret_cast<char const*>(&copy);
  EXPECT_EQ(bytes + sizeof(stacktrace_base), reinterpret_cast<char const*>(copy.begin()));
  EXPECT_EQ(16 + 8 * 8u, sizeof copy);
}

TEST(StacktraceCopy, FromAddressesKeepsAtMostItsCapacity) {
  EXPECT_EQ(iota_from(100, 4), addresses_of(trace_of<4>(iota_from(100, 10))));
  EXPECT_EQ(iota_from(100, 3), addresses_of(trace_of<4>(iota_from(100, 3))));
  EXPECT_TRUE(trace_of<4>({}).empty());
}

TEST(StacktraceCompare, TopAndBottom) {
  auto const a5 = trace_of<16>({1, 2, 3, 4, 5});
  auto const a7 = trace_of<16>({1, 2, 3, 4, 5, 6, 7});
  auto const tail_a = trace_of<16>({10, 20, 7, 8, 9});
  auto const tail_b = trace_of<16>({30, 7, 8, 9});
  auto const empty = trace_of<16>({});
  EXPECT_TRUE(a5.compare_top(a7));
  EXPECT_TRUE(a5.compare_top_n(5, a7));
  EXPECT_FALSE(a5.compare_top_n(6, a7));
  EXPECT_FALSE(a5.compare_top_n(7, a7));  // sizes differ
  EXPECT_TRUE(a5.compare_top_n(99, a5));  // beyond the sizes: equal traces
  EXPECT_TRUE(tail_a.compare_bottom_n(3, tail_b));
  EXPECT_FALSE(tail_a.compare_bottom_n(4, tail_b));
  EXPECT_FALSE(tail_a.compare_bottom(tail_b));
  EXPECT_FALSE(a5.compare_bottom(a7));
  EXPECT_FALSE(a5.compare_top(tail_a));
  for (auto const* t : {&a5, &a7, &tail_a, &empty}) {
    EXPECT_TRUE(t->compare_top_n(0, tail_b));
    EXPECT_TRUE(t->compare_bottom_n(0, tail_b));
    EXPECT_TRUE(empty.compare_top(*t));
  }
}

TEST(StacktraceSwap, AcrossCapacities) {
  struct row {
    std::size_t a_cap_frames, b_cap_frames;  // frames held before
    std::size_t a_after, b_after;
  };
  // a has 128 slots, b has 48.
  row const rows[] = {{100, 10, 10, 48}, {10, 100 % 48, 4, 10}, {0, 0, 0, 0}, {48, 48, 48, 48}};
  for (row const& r : rows) {
    auto a = trace_of<128>(iota_from(1000, r.a_cap_frames));
    auto b = trace_of<48>(iota_from(5000, r.b_cap_frames));
    swap(a, b);
    EXPECT_EQ(iota_from(5000, r.a_after), addresses_of(a)) << r.a_cap_frames;
    EXPECT_EQ(iota_from(1000, r.b_after), addresses_of(b)) << r.a_cap_frames;
  }
  auto self = trace_of<8>({1, 2});
  swap(self, self);
  EXPECT_EQ((std::vector<std::uintptr_t>{1, 2}), addresses_of(self));
  auto target = trace_of<8>({7, 7, 7, 7});
  target = trace_of<8>({1});
  EXPECT_EQ((std::vector<std::uintptr_t>{1}), addresses_of(target));
}

TEST(StacktraceOrder, LexicographicOnUnsignedAddresses) {
  auto const high = trace_of<4>({UINTPTR_MAX - 1});
  auto const low = trace_of<4>({1});
  auto const prefix = trace_of<4>({1, 2});
  auto const longer = trace_of<4>({1, 2, 3});
  EXPECT_TRUE(low < high);
  EXPECT_FALSE(high < low);
  EXPECT_TRUE(prefix < longer);
  EXPECT_FALSE(longer < prefix);
  EXPECT_FALSE(prefix < prefix);
  std::map<basic_stacktrace<4>, int> sites;
  sites[longer] = 1;
  sites[prefix] = 2;
  sites[trace_of<4>({1, 2})] += 10;
  EXPECT_EQ(2u, sites.size());
  EXPECT_EQ(12, sites[prefix]);
}

TEST(StacktraceFormat, NumericLines) {
  auto const t = trace_of<8>({0x1, 0xdeadbeef, 0x7f0012345678});
  EXPECT_EQ(
      "[  0] 0x0000000000000001\n"
      "[  1] 0x00000000deadbeef\n"
      "[  2] 0x00007f0012345678\n",
      formatted(t, nullptr, ku::diag::numeric));
  EXPECT_EQ("[  0] 0x00007f0012345678\n",
            formatted(t, reinterpret_cast<void const*>(0x7f0012345678), ku::diag::numeric));
  EXPECT_EQ("", formatted(t, reinterpret_cast<void const*>(0x2), ku::diag::numeric));
  std::ostringstream upper;
  upper << std::uppercase << ku::diag::numeric;
  t.format(upper, reinterpret_cast<void const*>(0xdeadbeef));
  EXPECT_EQ("[  0] 0x00000000DEADBEEF\n[  1] 0x00007F0012345678\n", upper.str());
}

TEST(StacktraceFormat, ForcesItsOwnLayoutAndRestoresTheStream) {
  auto const t = trace_of<8>({0xabc, 0x12});
  for (auto manip : {ku::diag::numeric, ku::diag::symbolic}) {
    std::ostringstream os;
    os << manip << std::left << std::showbase << std::oct << std::setfill('*');
    auto const flags = os.flags();
    t.format(os, nullptr);
    EXPECT_EQ(formatted(t, nullptr, manip), os.str());
    EXPECT_EQ(flags, os.flags());
    EXPECT_EQ('*', os.fill());
  }
}

TEST(StacktraceFormat, RawLinesUseTheStreamsPointerForm) {
  auto const t = trace_of<8>({0x10, 0});
  std::ostringstream expected;
  expected << reinterpret_cast<void const*>(0x10) << '\n'
           << static_cast<void const*>(nullptr) << '\n';
  EXPECT_EQ(expected.str(), formatted(t, nullptr, ku::diag::raw));
}

TEST(StacktraceFormat, UnknownWordOrFailedStreamWritesNothing) {
  auto const t = trace_of<8>({0x10});
  std::ostringstream os;
  os.iword(ku::diag::detail::stack_format_index()) = 3;
  EXPECT_EQ(&os, &t.format(os, nullptr));
  EXPECT_EQ("", os.str());
  std::ostringstream failed;
  failed << ku::diag::numeric;
  failed.setstate(std::ios_base::failbit);
  EXPECT_EQ(&failed, &t.format(failed, nullptr));
  EXPECT_EQ("", failed.str());
  std::ostringstream unmarked;  // symbolic by default
  t.format(unmarked, nullptr);
  EXPECT_EQ("[  0] 0x0000000000000010\n", unmarked.str());  // a place the linker cannot name
}

TEST(StacktraceFormat, SymbolicLineOfTheExecutableMatchesNm) {
  auto const marker = reinterpret_cast<std::uintptr_t>(&ku_stacktrace_test_marker);
  auto const t = trace_of<4>({marker + 3});
  std::string const line = formatted(t, nullptr);
  std::string const exe = self_path();
  std::string const symbols = ku_test::run_command("nm -D --defined-only '" + exe + "'");
  std::size_t const at = symbols.find(" T ku_stacktrace_test_marker\n");
  ASSERT_NE(std::string::npos, at) << "nm finds no exported marker in " << exe;
  std::string const nm = symbols.substr(symbols.rfind('\n', at) + 1);
  unsigned long const image_offset = std::stoul(nm, nullptr, 16) + 3;

  std::ostringstream prefix;
  prefix << "[  0] 0x" << std::hex << std::setw(16) << std::setfill('0') << marker + 3 << ' ';
  ASSERT_EQ(prefix.str(), line.substr(0, prefix.str().size())) << line;
  std::string const rest = line.substr(prefix.str().size());
  std::size_t const plus = rest.find('+');
  ASSERT_NE(std::string::npos, plus) << line;
  std::string const path = rest.substr(0, plus);
  ASSERT_GE(path.size(), 50u);
  std::string const name = path.substr(path.find_first_not_of(' '));
  EXPECT_TRUE(path.size() == 50 || path == name) << "right-aligned in 50 columns: " << line;
  EXPECT_EQ(exe.substr(exe.rfind('/')), name.substr(name.rfind('/'))) << line;
  std::ostringstream tail;
  tail << '+' << std::setw(8) << std::setfill('0') << image_offset
       << " ku_stacktrace_test_marker+000003\n";
  EXPECT_EQ(tail.str(), rest.substr(plus)) << line;
}

TEST(StacktraceFormat, SymbolicLineOfTheLibraryNamesItsFunction) {
  void* const fn = dlsym(RTLD_DEFAULT, "_ZN2ku4diag12load_symbolsEv");
  ASSERT_NE(nullptr, fn);
  std::string const line = formatted(trace_of<4>({reinterpret_cast<std::uintptr_t>(fn)}), nullptr);
  EXPECT_NE(std::string::npos, line.find("/libqzku.so")) << line;
  EXPECT_NE(std::string::npos, demangled(line).find(" ku::diag::load_symbols()+000000\n")) << line;
}

TEST(StacktraceFormat, ManipulatorsOnlyMarkTheStream) {
  std::ostringstream os;
  os << ku::diag::raw;
  EXPECT_EQ(2, os.iword(ku::diag::detail::stack_format_index()));
  os << ku::diag::numeric;
  EXPECT_EQ(1, os.iword(ku::diag::detail::stack_format_index()));
  os << ku::diag::symbolic;
  EXPECT_EQ(0, os.iword(ku::diag::detail::stack_format_index()));
  EXPECT_EQ("", os.str());
  EXPECT_TRUE(ku::diag::load_symbols());
}

}  // namespace

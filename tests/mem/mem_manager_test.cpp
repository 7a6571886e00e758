// The memory manager without the instrumentation library: option strings,
// its lifetime across init cycles, the new handler, the aligned heap it
// makes, and the fork handler that clears "Malloc" variables in a child.
#include "ku/app/scoped_singleton.hpp"
#include "ku/except/detail/bad_alloc_impl.hpp"
#include "ku/mem/aligned_heap.hpp"
#include "mem_manager_cases.hpp"
#include "support/own_process.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace {

using ku::mem::manager;
using ku_test::feature;
using ku_test::report_lines;

// The constructor is constexpr, so the counter is ready before any dynamic initialisation, even if
// a library registers a fork handler while the program is still starting.
std::atomic<int> child_only_registrations{0};

}  // namespace

#if !defined(__SANITIZE_THREAD__)
// Counts the fork handlers registered with a child handler alone (the
// manager's), then registers them as the C library would. (ThreadSanitizer's
// runtime registers its own before the dynamic linker could look the next
// definition up.)
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dso);
// Default visibility exports this definition from the executable, so registrations made in shared
// libraries resolve here before they reach the C library's own function.
extern "C" __attribute__((visibility("default"))) int __register_atfork(void (*prepare)(),
                                                                        void (*parent)(),
                                                                        void (*child)(),
                                                                        void* dso) {
  // Only the shape (null, null, child) is counted. A registration that also brings a prepare or a
  // parent handler passes through uncounted.
  if (!prepare && !parent && child) ++child_only_registrations;
  using register_type = int(void (*)(), void (*)(), void (*)(), void*);
  // RTLD_NEXT skips this definition; an ordinary look-up by name could return this very function
  // and recurse without end. The static makes the look-up happen once.
  static auto* const next =
      reinterpret_cast<register_type*>(::dlsym(RTLD_NEXT, "__register_atfork"));
  return next(prepare, parent, child, dso);
}
#endif

namespace {

TEST(MemoryManager, OptionStringsSettleTheFeatures) { ku_test::run_option_cases(false); }

// Three stages in one process: before any cycle instance() throws, inside a debug cycle manager
// and heap exist, and after it both are gone again. The second cycle shows that no option carries
// over from the first.
TEST(MemoryManager, LivesFromTheInitHooksToTheFinishHooks) {
  EXPECT_THROW(manager::instance(), ku::app::not_initialized_exception);
  ::setenv("VORTEN_MEM_MGR", "debug", 1);
  {
    ku::app::init guard;
    EXPECT_TRUE(manager::instance().lookup_feature(feature::alignment_checking).enabled());
    EXPECT_EQ(report_lines(manager::instance()), report_lines(manager::instance()))
        << "the text is kept";
    EXPECT_NE(ku::mem::aligned_heap::instance, nullptr);
  }
  EXPECT_THROW(manager::instance(), ku::app::not_initialized_exception);
  EXPECT_EQ(ku::mem::aligned_heap::instance, nullptr);
  {
    ku::app::init guard;  // the variable was consumed: release
    EXPECT_TRUE(report_lines(manager::instance()).empty());
    EXPECT_FALSE(manager::instance().lookup_feature(feature::alignment_checking).enabled());
    EXPECT_TRUE(manager::instance().lookup_feature(feature::pooling).enabled());
  }
}

// The enumerators run from 0 to 7 in the alphabetical order of their names, and position t of the
// list holds type t. A new feature changes this table, both eights and the out_of_range probe.
TEST(MemoryManager, ListsAndNamesTheEightFeatures) {
  ku::app::init guard;
  manager const& m = manager::instance();
  char const* const names[] = {"alignment_checking", "call_counters", "call_timing",
                               "integrity_checking", "leak_checking", "new_handler",
                               "observation",        "pooling"};
  ASSERT_EQ(m.list_feature_types().size(), 8u);
  for (std::uint32_t t = 0; t < 8; ++t) {
    EXPECT_EQ(m.list_feature_types()[t], t);
    auto const& f = m.lookup_feature(static_cast<feature::type>(t));
    EXPECT_EQ(f.get_type(), t);
    EXPECT_EQ(f.get_name(), names[t]);
  }
  EXPECT_THROW(m.lookup_feature(static_cast<feature::type>(8)), std::out_of_range);
}

// Throws something that is not a bad_alloc, so throws_library_bad_alloc returns false if this
// handler runs in place of the manager's.
void previous_handler() { throw std::runtime_error("previous handler"); }

// True only when f throws a bad_alloc that is also a bad_alloc_impl. A plain std::bad_alloc fails
// the cast, any other exception is swallowed, and a normal return falls through; all three give
// false.
template <class F>
bool throws_library_bad_alloc(F const& f) {
  try {
    f();
  } catch (std::bad_alloc const& e) {
    return dynamic_cast<ku::except::detail::bad_alloc_impl const*>(&e) != nullptr;
  } catch (...) {
  }
  return false;
}

TEST(MemoryManager, NewHandlerThrowsTheLibrarysOutOfMemoryError) {
  // Installed before the cycle starts, so the test can see that the manager puts back the handler
  // it found and not merely null.
  std::set_new_handler(&previous_handler);
  ::setenv("VORTEN_MEM_MGR", "newhandler", 1);
  {
    ku::app::init guard;
    EXPECT_EQ(report_lines(manager::instance()).back(), "MEMORY MANAGEMENT: pooling is DISABLED");
    std::new_handler const installed = std::get_new_handler();
    ASSERT_NE(installed, &previous_handler);
    // Calling the handler directly needs no real shortage of memory, so this check also works
    // under the sanitizers.
    EXPECT_TRUE(throws_library_bad_alloc(installed));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's operator new reports a failure instead of calling the handler.
    EXPECT_TRUE(throws_library_bad_alloc([] { ::operator delete(::operator new(SIZE_MAX / 2)); }));
#endif
  }
  EXPECT_EQ(std::get_new_handler(), &previous_handler);
  {
    ku::app::init guard;  // release: no handler of ours
    EXPECT_EQ(std::get_new_handler(), &previous_handler);
  }
  // Clears the throwing handler, which would otherwise remain for whatever allocates later in the
  // process.
  std::set_new_handler(nullptr);
}

// The alignment line comes last in the report for 64 and 16. With 32, the usual value, the report
// ends at the pooling line, and so it does with 48, which is not a power of two and gives a heap
// at 32.
TEST(MemoryManager, ReportsAnAlignmentOtherThan32) {
  struct {
    char const* options;
    char const* alignment;
    char const* last_line;
  } const cases[] = {
      {"", "64", "MEMORY MANAGEMENT: aligned_heap alignment is 64 bytes"},
      {"aligncheck", "16", "MEMORY MANAGEMENT: aligned_heap alignment is 16 bytes"},
      {"debug", "32", "MEMORY MANAGEMENT: pooling is DISABLED"},
      {"debug", "48", "MEMORY MANAGEMENT: pooling is DISABLED"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << (&c - cases));
    ::setenv("VORTEN_MEM_MGR", c.options, 1);
    ::setenv("QZ_ALIGNED_HEAP_ALIGNMENT", c.alignment, 1);
    // The guard ends with each turn of the loop, so every row gets a fresh cycle that reads the
    // two variables just set.
    ku::app::init guard;
    auto const lines = report_lines(manager::instance());
    // An empty report is compared as an empty text, which fails the row instead of calling back()
    // on an empty vector.
    EXPECT_EQ(lines.empty() ? "" : lines.back(), c.last_line) << c.options << " " << c.alignment;
    std::size_t const expected = std::string(c.alignment) == "48" ? 32 : std::stoul(c.alignment);
    EXPECT_EQ(ku::mem::aligned_heap::instance->alignment(), expected);
  }
  ::unsetenv("QZ_ALIGNED_HEAP_ALIGNMENT");
}

// Blocks cross from one heap to the next in both directions: the first is made by the checking
// heap at 16 and freed by the release heap, the second is made by the release heap and freed by
// the checking heap at 64.
TEST(MemoryManager, ABlockOutlivesItsInitCycle) {
  ::setenv("QZ_ALIGNED_HEAP_ALIGNMENT", "16", 1);
  ::setenv("VORTEN_MEM_MGR", "debug", 1);
  void* block;
  {
    ku::app::init guard;  // the checking heap at 16
    block = ku::mem::aligned_heap::instance->malloc(100);
  }
  {
    ku::app::init guard;  // release at 16: a header heap, which can free it
    ku::mem::aligned_heap::instance->free(block);
    block = ku::mem::aligned_heap::instance->malloc(100);
  }
  ::setenv("QZ_ALIGNED_HEAP_ALIGNMENT", "64", 1);
  ::setenv("VORTEN_MEM_MGR", "aligncheck", 1);
  {
    ku::app::init guard;  // the checking heap at 64 takes the block of 16
    ku::mem::aligned_heap::instance->free(block);
  }
  ::unsetenv("QZ_ALIGNED_HEAP_ALIGNMENT");
}

TEST(MemoryManager, RegistersItsForkHandlerOncePerProcess) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime does not let a test program count fork handlers";
#endif
  // The process's first init cycle is in the loop (ctest runs each test in
  // a process of its own).
  int const before = child_only_registrations.load();
  // The guard is the whole loop body, so it is built and destroyed on each turn: three complete
  // cycles, yet the counter may rise by just 1.
  for (int cycle = 0; cycle < 3; ++cycle) ku::app::init guard;
  EXPECT_EQ(child_only_registrations.load() - before, 1);
}

// What /usr/bin/env prints in a child forked (and exec'd) from this process.
std::string environment_of_forked_child() {
  int out[2];
  if (::pipe(out) != 0) return "<pipe failed>";
  std::fflush(nullptr);
  pid_t const child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    char const* const argv[] = {"env", nullptr};
    ::execve("/usr/bin/env", const_cast<char* const*>(argv), environ);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // Reading ends when no write end is open, which is why the parent closes its own copy first. It
  // also comes before waitpid, since a child with more output than the pipe holds would block
  // while the parent waited.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  // The added newline lets a search for "\nNAME" match the first variable as well, without
  // matching the middle of a longer name such as XMalloc.
  return "\n" + text;
}

TEST(MemoryManager, AForkedChildHasNoMallocVariables) {
  { ku::app::init guard; }  // the handler stays registered after the cycle
  ::setenv("MallocStackLogging", "1", 1);
  ::setenv("MallocGuardEdges", "", 1);
  ::setenv("MallocScribble", "yes", 1);
  ::setenv("MALLOC_CHECK_", "0", 1);
  ::setenv("NotMallocHere", "1", 1);
  std::string const env = environment_of_forked_child();
  // The prefix is matched with its case and at the start of the name, whatever the value, so
  // MALLOC_CHECK_ and NotMallocHere must come through.
  EXPECT_EQ(env.find("\nMalloc"), std::string::npos) << env;
  EXPECT_NE(env.find("\nMALLOC_CHECK_=0\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nNotMallocHere=1\n"), std::string::npos) << env;
  EXPECT_NE(::getenv("MallocStackLogging"), nullptr) << "the parent keeps its own";
}

TEST(MemoryManager, TheChildHandlerEndsOnEntriesWithoutEquals) {
  { ku::app::init guard; }
  // The body replaces environ for the whole process, so it runs in one of its own.
  ku_test::in_own_process([] {
    // An environment as execve may hand over: names without "=", doubles.
    static char const* entries[] = {"MallocNoValue", "KEEP=1",  "MallocA=1",
                                    "MallocA=2",     "Malloc",  "KEEP2",
                                    "XMalloc=1",     "MallocZ", nullptr};
    environ = const_cast<char**>(entries);
    pid_t const child = ::fork();
    if (child == 0) {
      // Of the eight entries, five begin with "Malloc" and go, including both copies of MallocA
      // and the bare "Malloc". The other three stay in their old order.
      char const* const expected[] = {"KEEP=1", "KEEP2", "XMalloc=1"};
      bool same = true;
      std::size_t i = 0;
      for (char** e = environ; *e; ++e, ++i)
        same = same && i < 3 && std::strcmp(*e, expected[i]) == 0;
      ::_exit(same && i == 3 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  });
}

}  // namespace

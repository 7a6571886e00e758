// What must never allocate: stack capture (also the first one in a process,
// where glibc's backtrace() loads the unwinder and allocates), copies and
// comparisons of traces, register capture, the Mach semaphores, safe_mutex
// and a report appended by terminate_log. A counting allocator watches the
// heap: in the plain build this executable replaces malloc and friends; the
// sanitizers own malloc, so there their allocation hooks count instead.
#include "ku/diag/safe_mutex.hpp"
#include "ku/diag/stacktrace.hpp"
#include "ku/diag/terminate.hpp"
#include "ku/diag/thread_context.hpp"

#include <boost/interprocess/streams/bufferstream.hpp>
#include <gtest/gtest.h>

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <locale>

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void note_allocation() {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtime offers allocation hooks; gcc's headers do not
// declare the call.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));

namespace {
void on_malloc(const volatile void*, size_t) { note_allocation(); }
void on_free(const volatile void*) {}
bool const hooks_installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
}  // namespace
#else
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t size) {
  note_allocation();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  note_allocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  note_allocation();
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size);  // obsolete: no header declares it
void* memalign(size_t alignment, size_t size) {
  note_allocation();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  note_allocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  note_allocation();
  *out = __libc_memalign(alignment, size);
  return *out != nullptr ? 0 : 12;  // ENOMEM
}
void free(void* p) { __libc_free(p); }
}
namespace {
bool const hooks_installed = true;
}  // namespace
#endif

namespace {

// Counts the allocations made while f runs.
template <class F>
long allocations_in(F&& f) {
  allocations = 0;
  counting = true;
  f();
  counting = false;
  return allocations.load();
}

TEST(NoAllocation, CounterSeesAnAllocation) {
  ASSERT_TRUE(hooks_installed);
  EXPECT_GT(allocations_in([] {
              void* volatile block = std::malloc(64);  // volatile: the pair is not elided
              std::free(block);
            }),
            0);
}

// The first capture of a process, in a fresh one: threadsafe death tests
// re-run this executable for the statement alone.
TEST(NoAllocation, FirstCaptureOfAProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::size_t frames = 0;
        long const n = allocations_in([&] {
          ku::diag::basic_stacktrace<48> trace;
          frames = trace.size();
        });
        std::fprintf(stderr, "allocations=%ld frames=%zu\n", n, frames);
        _exit(n == 0 && frames > 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "allocations=0 ");
}

// The reason capture does not call backtrace(): its first call allocates.
TEST(NoAllocation, FirstBacktraceOfAProcessAllocates) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        void* frames[48];
        long const n = allocations_in([&] { backtrace(frames, 48); });
        std::fprintf(stderr, "allocations=%ld\n", n);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "allocations=[1-9]");
}

TEST(NoAllocation, TracesCopiesAndComparisons) {
  ku::diag::basic_stacktrace<48> warm;
  char buffer[8192];
  boost::interprocess::obufferstream out(buffer, sizeof buffer);
  out << ku::diag::numeric;
  warm.format(out, nullptr);
  out.seekp(0);
  bool equal = false, less = false;
  long const n = allocations_in([&] {
    ku::diag::basic_stacktrace<48> a;
    ku::diag::basic_stacktrace<48> b(a);
    ku::diag::basic_stacktrace<128> c;
    ku::diag::basic_stacktrace<48> d(a.begin(), a.size());
    swap(b, c);
    b = d;
    equal = a.compare_top(d) && a.compare_bottom(b);
    less = a < c || c < a || !(a < d);
    c.capture(0);
    a.format(out, nullptr);
  });
  EXPECT_EQ(0, n);
  EXPECT_TRUE(equal);
  EXPECT_TRUE(less);
}

TEST(NoAllocation, RegistersSemaphoresAndSafeMutex) {
  ku::diag::osx::safe_mutex mutex;
  char buffer[4096];
  boost::interprocess::obufferstream out(buffer, sizeof buffer);
  long const n = allocations_in([&] {
    ku::diag::thread_context ctx;
    ctx.fill_captured();
    ku::diag::thread_context copy = ctx;
    ctx.format(out);
    EXPECT_TRUE(copy.compare_data(ctx));
    ku::diag::basic_stacktrace<16> trace(nullptr, 0);
    trace.capture(ctx, 0);
    semaphore_t s;
    semaphore_create(mach_task_self(), &s, SYNC_POLICY_FIFO, 1);
    semaphore_wait(s);
    semaphore_signal(s);
    semaphore_destroy(mach_task_self(), s);
    mutex.lock();
    mutex.unlock();
  });
  EXPECT_EQ(0, n);
}

// The first report of a process allocates nothing also when the process has
// set up its streams in ways that make the C++ library allocate on first
// use: a stream keeps only its first few iword slots inside itself, and a
// locale other than the classic one builds its numeric cache on the heap
// when it writes its first number.
TEST(NoAllocation, FirstReportOfAProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void (*const setups[])() = {
      [] {},
      [] {
        for (int i = 0; i < 16; ++i) std::ios_base::xalloc();  // the format word is not local
      },
      [] { std::locale::global(std::locale(std::locale::classic(), new std::numpunct<char>)); },
  };
  for (auto setup : setups) {
    EXPECT_EXIT(
        {
          setup();
          ku::diag::terminate_log();  // builds the fatal-error state
          long const n = allocations_in(
              [] { ku::diag::terminate_log("first report", ku::diag::thread_context()); });
          std::fprintf(stderr, "allocations=%ld\n", n);
          _exit(n == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "allocations=0\n");
  }
}

extern "C" void write_allocations_on_abort(int) {
  counting = false;
  char line[] = "allocations=0\n";
  line[12] = static_cast<char>('0' + (allocations.load() > 9 ? 9 : allocations.load()));
  ssize_t const written = write(STDERR_FILENO, line, sizeof line - 1);
  (void)written;
}

// The whole fatal path: the report, then the assertion routine's line, up to
// the abort.
TEST(NoAllocation, TerminateUpToTheAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGABRT, &write_allocations_on_abort);
        ku::diag::terminate_log();  // builds the fatal-error state
        allocations = 0;
        counting = true;
        ku::diag::terminate("index < size", "state/contexts", 12, "void f()");
      },
      ::testing::KilledBySignal(SIGABRT), "line 12\\.\nallocations=0\n");
}

TEST(NoAllocation, ReportAppendedToTheLog) {
  ku::diag::terminate_log();  // builds the fatal-error state
  ku::diag::thread_context fault;
  fault.fill_captured();
  long const n = allocations_in([&] {
    ku::diag::terminate_log("no heap here", ku::diag::thread_context());
    ku::diag::terminate_log("nor here", fault);
  });
  EXPECT_EQ(0, n);
  EXPECT_NE(nullptr, std::strstr(ku::diag::terminate_log(), "nor here"));
}

}  // namespace

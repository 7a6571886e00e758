#include "log/fork_gate.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>

namespace ku {
namespace log {
namespace detail {
namespace {

// Threads inside a section, counted in stripes of their own cache line so
// that threads logging at once do not share one counter.
constexpr unsigned stripe_count = 64;
struct alignas(64) stripe {
  std::atomic<int> inside{0};
};
stripe stripes[stripe_count];
std::atomic<unsigned> next_stripe{0};

// Forks between their prepare handler and their parent or child handler:
// several threads may fork at once.
std::atomic<int> forking{0};

thread_local unsigned depth = 0;
thread_local bool preparing = false;  // this thread's fork counts in forking
thread_local int this_thread_stripe = -1;

stripe& own_stripe() {
  if (this_thread_stripe < 0)
    this_thread_stripe =
        static_cast<int>(next_stripe.fetch_add(1, std::memory_order_relaxed) % stripe_count);
  return stripes[this_thread_stripe];
}

long futex(std::atomic<int>* word, int op, int value) {
  static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex word is an int");
  return ::syscall(SYS_futex, reinterpret_cast<int*>(word), op, value, nullptr, nullptr, 0);
}

void wait_for_fork() {
  for (int forks; (forks = forking.load(std::memory_order_seq_cst)) != 0;)
    futex(&forking, FUTEX_WAIT_PRIVATE, forks);
}

int threads_inside() {
  int total = 0;
  for (stripe const& s : stripes) total += s.inside.load(std::memory_order_seq_cst);
  return total;
}

void prepare() {
  if (depth > 0) return;
  preparing = true;
  forking.fetch_add(1, std::memory_order_seq_cst);
  // Sections are short: a record's opening or push, an administrator's
  // operation. Yield first, then sleep a little between looks.
  for (int round = 0; threads_inside() != 0; ++round) {
    if (round < 100) {
      ::sched_yield();
    } else {
      timespec const pause{0, 50 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

void done_in_parent() {
  if (!preparing) return;
  preparing = false;
  if (forking.fetch_sub(1, std::memory_order_seq_cst) == 1)
    futex(&forking, FUTEX_WAKE_PRIVATE, INT_MAX);
}

// The other forking threads, if any, are not in the child.
void done_in_child() {
  preparing = false;
  forking.store(0, std::memory_order_seq_cst);
}

bool install() {
  ::pthread_atfork(&prepare, &done_in_parent, &done_in_child);
  return true;
}

}  // namespace

core_section::core_section() noexcept {
  static bool const installed = install();
  (void)installed;
  if (depth++ > 0) return;
  stripe& s = own_stripe();
  for (;;) {
    // Paired with prepare's store and loads: either this thread sees the
    // fork coming, or prepare sees this thread inside.
    s.inside.fetch_add(1, std::memory_order_seq_cst);
    if (forking.load(std::memory_order_seq_cst) == 0) return;
    s.inside.fetch_sub(1, std::memory_order_seq_cst);
    wait_for_fork();
  }
}

core_section::~core_section() {
  if (--depth > 0) return;
  stripes[this_thread_stripe].inside.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace detail
}  // namespace log
}  // namespace ku

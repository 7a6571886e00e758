// Mach semaphores over a fixed table of futex ticket counters.
//
// Design. Each semaphore is a slot of the static table:
//   serving   tickets below it are granted (starts at the initial count);
//   next      the next ticket a waiter draws;
//   grant[k]  for the tickets t with t % k == i, one past the latest granted
//             one: a waiter with ticket t is through once grant[t % k] > t;
//             beside it, how many waiters sleep on that word;
//   sleepers  how many waiters of the slot sleep, on any word.
// A waiter draws a ticket and waits until its ticket is granted, so units go
// to waiters strictly in the order they drew tickets. The grant words are
// also the futex words, each on a cache line of its own: a waiter spins on
// a line that only the signal granting its ticket writes, instead of on one
// line that every signal and every waiter touch. A signal makes a system
// call only when somebody sleeps.
//
// Waiting policy, and why. In a FIFO queue a hand-over to a sleeping waiter
// costs a whole wake-up (tens of microseconds, far more than the critical
// sections these semaphores guard), and every waiter behind it pays that
// too. So a waiter keeps spinning as long as the queue moves, that is as
// long as `serving` has changed within the last `patience_ns`, however far
// back in the queue it is; it sleeps only when the holder has kept the unit
// that long. Once the queue has stood still for `yield_after_ns` it yields
// between looks: on a machine with more runnable threads than processors
// the thread the queue waits for (a preempted holder, or the next waiter)
// may need this processor. A signal that has to wake the waiter it grants
// has ended such a stall: it wakes every sleeper of the slot, so that all
// of them are spinning again by the time their turns come, instead of each
// paying a wake-up in turn (the convoy that otherwise never dissolves).
//
// A name carries the slot index and the low bits of the slot's generation,
// which destroy and fork bump, so a stale name is refused instead of reaching
// a reused slot. Counters compare by signed difference and survive wrapping.
//
// Safety: no call allocates or takes a lock; the table is zero-initialised
// static storage with no constructor, so the calls work during static
// initialisation and from signal handlers (clock_gettime is
// async-signal-safe). The fork handler runs in the single-threaded child.
#include <ku_platform/mach_semaphore.h>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace {

constexpr unsigned grant_words = 8;
constexpr unsigned index_bits = 13;  // names hold index + 1
constexpr std::uint32_t index_mask = (1u << index_bits) - 1;
constexpr std::uint32_t generation_mask = UINT32_MAX >> index_bits;
constexpr std::int64_t yield_after_ns = 20 * 1000;
constexpr std::int64_t patience_ns = 1000 * 1000;
constexpr int spins_per_clock_read = 32;
constexpr int yield_rounds = 20;
constexpr task_t this_task = 1;

struct alignas(64) line_word {
  std::atomic<std::uint32_t> value;
  std::atomic<std::uint32_t> sleepers;
};

struct slot {
  alignas(64) std::atomic<std::uint32_t> generation;
  std::atomic<std::uint32_t> in_use;
  alignas(64) std::atomic<std::uint32_t> next;
  alignas(64) std::atomic<std::uint32_t> serving;
  std::atomic<std::uint32_t> sleepers;
  line_word grant[grant_words];
};
static_assert(sizeof(slot) == 64 * (3 + grant_words), "the hot words on lines of their own");
static_assert(KU_MACH_SEMAPHORE_MAX < (1 << index_bits), "index must fit a name");

slot table[KU_MACH_SEMAPHORE_MAX];
std::atomic<unsigned> search_hint;

semaphore_t name_of(unsigned index, std::uint32_t generation) {
  return ((generation & generation_mask) << index_bits) | (index + 1);
}

// The slot a live name designates, or null; *generation gets the slot's full
// generation as read.
slot* lookup(semaphore_t name, std::uint32_t* generation) {
  std::uint32_t const index = (name & index_mask);
  if (index == 0 || index > KU_MACH_SEMAPHORE_MAX) return nullptr;
  slot& s = table[index - 1];
  std::uint32_t const g = s.generation.load(std::memory_order_acquire);
  if ((g & generation_mask) != (name >> index_bits) ||
      s.in_use.load(std::memory_order_acquire) == 0)
    return nullptr;
  *generation = g;
  return &s;
}

bool passed(std::uint32_t counter, std::uint32_t ticket) {
  return static_cast<std::int32_t>(counter - ticket) > 0;
}

// Granted by the ticket's own word, or by serving: units present from the
// start, and signals that overtook each other, show only there.
bool granted(slot const& s, std::atomic<std::uint32_t> const& word, std::uint32_t ticket) {
  return passed(word.load(std::memory_order_seq_cst), ticket) ||
         passed(s.serving.load(std::memory_order_seq_cst), ticket);
}

void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected) {
  // EINTR and EAGAIN both send the caller back to re-check its ticket.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

void cpu_relax() { __builtin_ia32_pause(); }

std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

line_word& grant_line(slot& s, std::uint32_t ticket) { return s.grant[ticket % grant_words]; }

// A word that passed the ticket may have been bumped by a destroy.
kern_return_t result_of_grant(slot const& s, std::uint32_t generation) {
  return s.generation.load(std::memory_order_acquire) == generation ? KERN_SUCCESS
                                                                    : KERN_TERMINATED;
}

// Spins on the ticket's word while the queue moves, yielding once it has
// stood still for yield_after_ns; after patience_ns without a grant to
// anybody, yields a few times more. True when the ticket is granted, false
// when it is time to sleep.
bool spin_while_queue_moves(slot const& s, std::atomic<std::uint32_t> const& word,
                            std::uint32_t ticket) {
  std::uint32_t last_serving = s.serving.load(std::memory_order_relaxed);
  std::int64_t last_move = now_ns();
  int yields = 0;
  for (int spins = 1;; ++spins) {
    if (passed(word.load(std::memory_order_acquire), ticket)) return true;
    cpu_relax();
    if (spins % spins_per_clock_read != 0) continue;
    // Overtaking signals and units present from the start show only here.
    std::uint32_t const serving = s.serving.load(std::memory_order_seq_cst);
    if (passed(serving, ticket)) return true;
    std::int64_t const now = now_ns();
    if (serving != last_serving) {
      last_serving = serving;
      last_move = now;
      yields = 0;
    } else if (now - last_move > patience_ns) {
      if (yields++ == yield_rounds) return false;
      sched_yield();
    } else if (now - last_move > yield_after_ns) {
      sched_yield();  // the holder or the next waiter may be waiting for a processor
    }
  }
}

// In a forked child no semaphore of the parent exists any more.
void forget_all_in_child() {
  for (slot& s : table) {
    if (s.in_use.load(std::memory_order_relaxed) != 0) {
      s.generation.fetch_add(1, std::memory_order_relaxed);
      s.sleepers.store(0, std::memory_order_relaxed);  // the sleepers were parent threads
      for (line_word& word : s.grant) word.sleepers.store(0, std::memory_order_relaxed);
      s.in_use.store(0, std::memory_order_relaxed);
    }
  }
}

// Registered at load, where allocating (pthread_atfork does) is safe.
__attribute__((constructor)) void register_fork_handler() {
  pthread_atfork(nullptr, nullptr, &forget_all_in_child);
}

}  // namespace

extern "C" {

task_t mach_task_self(void) { return this_task; }

kern_return_t semaphore_create(task_t task, semaphore_t* semaphore, int policy, int value) {
  if (task != this_task || semaphore == nullptr || policy != SYNC_POLICY_FIFO || value < 0)
    return KERN_INVALID_ARGUMENT;
  unsigned const start = search_hint.load(std::memory_order_relaxed);
  for (unsigned i = 0; i < KU_MACH_SEMAPHORE_MAX; ++i) {
    unsigned const index = (start + i) % KU_MACH_SEMAPHORE_MAX;
    slot& s = table[index];
    std::uint32_t expected = 0;
    if (s.in_use.load(std::memory_order_relaxed) != 0 ||
        !s.in_use.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
      continue;
    for (line_word& word : s.grant) word.value.store(0, std::memory_order_relaxed);
    s.next.store(0, std::memory_order_relaxed);
    s.serving.store(static_cast<std::uint32_t>(value), std::memory_order_release);
    search_hint.store(index + 1, std::memory_order_relaxed);
    *semaphore = name_of(index, s.generation.load(std::memory_order_relaxed));
    return KERN_SUCCESS;
  }
  return KERN_RESOURCE_SHORTAGE;
}

kern_return_t semaphore_destroy(task_t task, semaphore_t semaphore) {
  std::uint32_t generation;
  slot* const s = task == this_task ? lookup(semaphore, &generation) : nullptr;
  if (s == nullptr) return KERN_INVALID_ARGUMENT;
  std::uint32_t expected = generation;
  if (!s->generation.compare_exchange_strong(expected, generation + 1, std::memory_order_acq_rel))
    return KERN_INVALID_ARGUMENT;  // destroyed by another thread meanwhile
  // Changing each word makes a waiter about to sleep look again.
  for (line_word& word : s->grant) {
    word.value.fetch_add(1, std::memory_order_seq_cst);
    futex_wake_all(&word.value);
  }
  s->in_use.store(0, std::memory_order_release);
  return KERN_SUCCESS;
}

kern_return_t semaphore_wait(semaphore_t semaphore) {
  std::uint32_t generation;
  slot* const s = lookup(semaphore, &generation);
  if (s == nullptr) return KERN_INVALID_ARGUMENT;
  std::uint32_t const ticket = s->next.fetch_add(1, std::memory_order_seq_cst);
  if (passed(s->serving.load(std::memory_order_seq_cst), ticket)) return KERN_SUCCESS;
  line_word& line = grant_line(*s, ticket);
  for (;;) {
    if (spin_while_queue_moves(*s, line.value, ticket)) return result_of_grant(*s, generation);
    // Read the word before the checks: a signal that grants the ticket after
    // this read changes the word, so the sleep below cannot miss it.
    std::uint32_t const seen = line.value.load(std::memory_order_seq_cst);
    if (s->generation.load(std::memory_order_seq_cst) != generation) return KERN_TERMINATED;
    if (granted(*s, line.value, ticket)) return KERN_SUCCESS;
    // Announce the sleep, then look once more: a signal either sees the
    // announcement and wakes the word, or came before it and is seen here.
    line.sleepers.fetch_add(1, std::memory_order_seq_cst);
    s->sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (s->generation.load(std::memory_order_seq_cst) == generation &&
        !granted(*s, line.value, ticket))
      futex_wait(&line.value, seen);
    s->sleepers.fetch_sub(1, std::memory_order_seq_cst);
    line.sleepers.fetch_sub(1, std::memory_order_seq_cst);
    // Woken: the queue moves again (or the ticket was granted); spin anew.
  }
}

kern_return_t semaphore_signal(semaphore_t semaphore) {
  std::uint32_t generation;
  slot* const s = lookup(semaphore, &generation);
  if (s == nullptr) return KERN_INVALID_ARGUMENT;
  std::uint32_t const ticket = s->serving.fetch_add(1, std::memory_order_seq_cst);
  // The word only grows, also when signals of a counting semaphore overtake
  // each other.
  line_word& line = grant_line(*s, ticket);
  std::uint32_t current = line.value.load(std::memory_order_relaxed);
  while (!passed(current, ticket) &&
         !line.value.compare_exchange_weak(current, ticket + 1, std::memory_order_seq_cst)) {
  }
  if (line.sleepers.load(std::memory_order_seq_cst) == 0) return KERN_SUCCESS;
  futex_wake_all(&line.value);
  // A stall ends here: wake every sleeper, so that each is spinning when its
  // turn comes instead of costing the queue a wake-up of its own.
  if (s->sleepers.load(std::memory_order_seq_cst) > line.sleepers.load(std::memory_order_seq_cst))
    for (line_word& other : s->grant)
      if (&other != &line && other.sleepers.load(std::memory_order_seq_cst) != 0)
        futex_wake_all(&other.value);
  return KERN_SUCCESS;
}

}  // extern "C"

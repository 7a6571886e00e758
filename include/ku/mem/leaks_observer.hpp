// LeaksObserver: the allocation observer behind leak sessions.
//
// While it observes, the observer keeps every live block that the
// instrumentation library reports, grouped by the call stack of the
// allocation (its call site), with the number of live blocks and the
// smallest and largest block size of each site. Frees are processed whether
// it observes or not, so blocks that go away are forgotten. A snapshot lists
// the sites with their figures:
//
//   ku::mem::detail::LeaksObserver<ku::mem::QObserver_bypass_allocator> obs;
//   obs.observe(true);       // ... the program allocates and frees ...
//   obs.observe(false);
//   std::vector<ku::mem::leaks::callsite> sites;
//   obs.snapshot(sites);     // (trace, {live_blocks, smallest, largest})
//
// The tables are built with the allocator the observer is given: the
// production instance uses the administrator's bypass allocation, so its own
// bookkeeping raises no events and never recurses; LeaksObserver<
// ku::test::whoopsiecator> makes its insertions fail on purpose. Failures
// never escape a hook: they are counted and written to standard error by
// flush_errors(), one "QLEAKS ERR" line per non-zero counter.
//
// Safety rules of the hooks, which run inside allocation events on any
// thread:
//  - nothing reachable with mutex_ held allocates from the observed heap:
//    the tables, the realloc holders and the snapshot's copy all come from
//    the observer's allocator; the caller's vector is filled after unlock;
//  - mutex_ is a safe_mutex (never allocates); the lock order is mutex_,
//    then the stack-demand lock, then the administrator's lock, which
//    observe() reaches through collect_stacks; a hook takes only mutex_;
//  - a hook never throws (the allocation functions cannot pass it on).
//
// Several observers at once. The library hands one event record to the
// before- and after-event of a realloc, with one scratch slot for all
// observers; each observer threads its own holder, tagged with its serial,
// onto a list in that slot and takes back only its own, so two sessions (or
// one ending while another starts between a realloc's two events) never read
// each other's holders. The stack mask is process-wide too: it stays on
// while any leak observer records (a count, not the last caller, decides).
//
// After fork. In a forked child the observer's lock no longer excludes (its
// semaphore belongs to the parent), no events arrive any more, and a parent
// thread may have been changing the tables at the fork. The child's first
// use of an inherited observer therefore starts from empty tables; the old
// ones are left as they are, never walked or freed. Use an inherited
// observer from one thread only.
#ifndef KU_MEM_LEAKS_OBSERVER_HPP
#define KU_MEM_LEAKS_OBSERVER_HPP

#include <algorithm>
#include <atomic>
#include <bitset>
#include <boost/functional/hash.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/unordered_map.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "ku/config.hpp"
#include "ku/diag/safe_mutex.hpp"
#include "ku/diag/stacktrace.hpp"
#include "ku/except/exception.hpp"
#include "ku/mem/QObserverAdmin.hpp"

namespace ku {
namespace mem {
namespace leaks {

// The figures of one call site.
struct CSinfo {
  std::uint32_t live_blocks;    // tracked blocks allocated from the site
  std::uint64_t smallest_size;  // both 0 before the first block
  std::uint64_t largest_size;
};

// One call site of a snapshot: its allocation stack and its figures.
using callsite = std::pair<ku::diag::basic_stacktrace<48>, CSinfo>;

// snapshot() while the observer records.
class KU_API SnapshotWhileActive
    : public ku::except::Exception<ku::except::IInternalException, std::exception> {
 public:
  ~SnapshotWhileActive() noexcept override;
  boost::exception_detail::clone_base const* clone() const override;
  void rethrow() const override;
};

}  // namespace leaks

namespace detail {

struct LOstats {
  bool observing;
  std::uint64_t call_sites;
  std::uint64_t blocks;
};

// What a realloc's before-event leaves in the event's scratch slot: one
// holder per observer that tracked the block, linked into a list.
struct realloc_holder_link {
  std::uint64_t owner;  // the observer's serial
  void* next;           // the next holder, as the scratch slot holds it
};

// A serial no other observer of this process has, for tagging holders (an
// address could be reused by a later observer).
KU_API std::uint64_t next_leaks_observer_serial() noexcept;

// Bumped in every forked child: tells an observer built before the fork.
KU_API extern std::atomic<std::uint64_t> leaks_fork_generation;

// The process-wide stack demand of the leak observers: the first observer to
// start recording asks the administrator for stacks (mask 7: malloc, calloc,
// realloc, never free), the last to stop asks for none. `self` is the
// observer whose collect_stacks forwards the mask.
KU_API void leaks_stack_demand(QObserverBase& self, bool recording);
// An observer destroyed while recording gives its share back without
// reaching the administrator (its destructor may run under the
// administrator's lock); the mask stays as it is until the next change.
KU_API void leaks_stack_demand_drop() noexcept;

// Writes the non-zero counters, one "QLEAKS ERR" line each, to standard
// error and zeroes them; counts that arrive meanwhile are kept for the next.
KU_API void flush_leaks_errors(std::atomic<std::uint64_t> (&errors)[4]);

template <template <class> class Alloc>
class KU_API LeaksObserver : public QObserverBase {
 public:
  using trace_type = ku::diag::basic_stacktrace<48>;
  using allocator_type = Alloc<char>;

  explicit LeaksObserver(allocator_type const& alloc = allocator_type())
      : sites_(std::less<trace_type>(), site_allocator(alloc)),
        blocks_(11, boost::hash<void*>(), std::equal_to<void*>(), block_allocator(alloc)),
        alloc_(alloc),
        observing_(false),
        errors_{},
        serial_(next_leaks_observer_serial()),
        generation_(leaks_fork_generation.load(std::memory_order_relaxed)) {}

  ~LeaksObserver() override {
    flush_leaks_errors(errors_);
    if (observing_.load(std::memory_order_relaxed)) leaks_stack_demand_drop();
  }

  // Switches recording on or off; returns the previous state.
  bool observe(bool on) {
    table_lock lock(*this);
    bool const was = observing_.load(std::memory_order_relaxed);
    observing_.store(on, std::memory_order_relaxed);
    if (was != on) leaks_stack_demand(*this, on);
    return was;
  }

  // The call sites in trace order. Throws SnapshotWhileActive while
  // recording; writes and clears the error counts first.
  void snapshot(std::vector<leaks::callsite>& out) {
    if (observing_.load(std::memory_order_relaxed)) throw leaks::SnapshotWhileActive();
    flush_errors();
    // Copied into the observer's own memory under the lock: filling the
    // caller's vector there could free its old buffer, and that free event
    // would wait for this very lock.
    std::vector<leaks::callsite, rebound<leaks::callsite>> copy{rebound<leaks::callsite>(alloc_)};
    {
      table_lock lock(*this);
      copy.reserve(sites_.size());
      for (auto const& site : sites_) copy.emplace_back(site.first, site.second);
    }
    out.assign(copy.begin(), copy.end());
  }

  void flush_errors() { flush_leaks_errors(errors_); }

  // The figures of the site that allocated `block`, when it is tracked.
  bool get_callsite_info(void* block, leaks::CSinfo& out) {
    table_lock lock(*this);
    auto const entry = blocks_.find(block);
    if (entry == blocks_.end()) return false;
    out = entry->second->second;
    return true;
  }

  void get_stats(LOstats& s) {
    table_lock lock(*this);
    s.observing = observing_.load(std::memory_order_relaxed);
    s.call_sites = sites_.size();
    s.blocks = blocks_.size();
  }

  void disconnect() override { observe(false); }
  void malloc_post(kvoEventArgs const& args) override { add_block(args); }
  void calloc_post(kvoEventArgs const& args) override { add_block(args); }
  void free_pre(kvoEventArgs const& args) override { remove_block(args.ptr); }

  void realloc_pre(kvoEventArgs const& args) override {
    if (args.size == 0) {
      remove_block(args.ptr);  // realloc to size 0 frees
    } else if (args.ptr != nullptr) {
      realloc_remove_block(args);
    }
  }

  void realloc_post(kvoEventArgs const& args) override {
    if (args.ptr == nullptr) {
      add_block(args);  // realloc of null allocates
      return;
    }
    realloc_holder* const held = take_holder(args);
    if (args.result != nullptr) {
      realloc_add_block(args, held);
    } else if (args.size != 0) {
      realloc_restore_block(args, held);
    }
    if (held != nullptr) free_holder(held);
  }

 private:
  using sites_map = std::map<trace_type, leaks::CSinfo, std::less<trace_type>,
                             typename std::allocator_traits<allocator_type>::template rebind_alloc<
                                 std::pair<trace_type const, leaks::CSinfo>>>;
  using sites_iterator = typename sites_map::iterator;
  using blocks_map =
      boost::unordered_map<void*, sites_iterator, boost::hash<void*>, std::equal_to<void*>,
                           typename std::allocator_traits<allocator_type>::template rebind_alloc<
                               std::pair<void* const, sites_iterator>>>;

  template <class T>
  using rebound = typename std::allocator_traits<allocator_type>::template rebind_alloc<T>;

  struct realloc_holder : realloc_holder_link {
    sites_iterator site;
  };

  static typename sites_map::allocator_type site_allocator(allocator_type const& a) {
    return typename sites_map::allocator_type(a);
  }
  static typename blocks_map::allocator_type block_allocator(allocator_type const& a) {
    return typename blocks_map::allocator_type(a);
  }

  // mutex_ with the tables' state: takes the lock, and in a forked child
  // first trades inherited tables for empty ones (see the top of the file).
  class table_lock {
   public:
    explicit table_lock(LeaksObserver& o) noexcept : lock_(o.mutex_) {
      if (o.generation_ != leaks_fork_generation.load(std::memory_order_relaxed))
        o.forget_tables_after_fork();
    }

   private:
    boost::unique_lock<ku::diag::osx::safe_mutex> lock_;
  };

  void forget_tables_after_fork() noexcept {
    // The old tables' lifetime ends without their destructors: they may be
    // half-changed, and their memory is the child's private copy.
    ::new (static_cast<void*>(&sites_)) sites_map(std::less<trace_type>(), site_allocator(alloc_));
    ::new (static_cast<void*>(&blocks_))
        blocks_map(11, boost::hash<void*>(), std::equal_to<void*>(), block_allocator(alloc_));
    generation_ = leaks_fork_generation.load(std::memory_order_relaxed);
  }

  static trace_type trace_of(kvoEventArgs const& args) noexcept {
    return trace_type(args.frames, std::min<std::size_t>(args.frame_count, 48));
  }

  void add_block(kvoEventArgs const& args) noexcept {
    if (args.result == nullptr || args.frame_count == 0) return;
    trace_type const trace = trace_of(args);  // built before the lock: shorter hold
    table_lock lock(*this);
    handle_add_block(args, trace);
  }

  // Lock held.
  void handle_add_block(kvoEventArgs const& args, trace_type const& trace) noexcept {
    if (!observing_.load(std::memory_order_relaxed)) return;
    bool site_inserted = false;
    sites_iterator site;
    try {
      site = sites_.lower_bound(trace);
      if (site == sites_.end() || trace < site->first) {
        site = sites_.emplace_hint(site, trace, leaks::CSinfo{0, 0, 0});
        site_inserted = true;
      }
      if (blocks_.emplace(args.result, site).second) {
        ++site->second.live_blocks;
      } else {
        ++errors_[2];
      }
    } catch (...) {
      ++errors_[3];
      if (site_inserted) sites_.erase(site);
      return;
    }
    std::uint64_t const size = kvo_block_size(args);
    leaks::CSinfo& info = site->second;
    if (info.largest_size == 0) {
      info.smallest_size = size;
      info.largest_size = size;
    } else if (size < info.smallest_size) {
      info.smallest_size = size;
    } else if (size > info.largest_size) {
      info.largest_size = size;
    }
  }

  void remove_block(void* p) noexcept {
    if (p == nullptr) return;
    table_lock lock(*this);
    auto const entry = blocks_.find(p);
    if (entry == blocks_.end()) return;
    handle_remove_block(entry->second);
    blocks_.erase(entry);
  }

  // Lock held.
  void handle_remove_block(sites_iterator site) noexcept {
    if (--site->second.live_blocks == 0) sites_.erase(site);
  }

  // The block leaves the table before the call: once realloc has moved it,
  // another thread may get the old address from malloc. Its site's count
  // stays with a holder until the after-event.
  void realloc_remove_block(kvoEventArgs const& args) noexcept {
    table_lock lock(*this);
    auto const entry = blocks_.find(args.ptr);
    if (entry == blocks_.end()) return;
    realloc_holder* held = nullptr;
    try {
      rebound<realloc_holder> a(alloc_);
      held = std::allocator_traits<rebound<realloc_holder>>::allocate(a, 1);
    } catch (...) {
      held = nullptr;
    }
    if (held != nullptr) {
      ::new (static_cast<void*>(held)) realloc_holder();
      held->owner = serial_;
      held->site = entry->second;
      held->next = args.scratch;
      args.scratch = static_cast<realloc_holder_link*>(held);
    } else {
      ++errors_[0];
      handle_remove_block(entry->second);
    }
    blocks_.erase(entry);
  }

  // Unlinks this observer's holder from the event's list; others stay.
  realloc_holder* take_holder(kvoEventArgs const& args) noexcept {
    for (void** slot = &args.scratch; *slot != nullptr;) {
      auto* const holder = static_cast<realloc_holder_link*>(*slot);
      if (holder->owner == serial_) {
        *slot = holder->next;
        return static_cast<realloc_holder*>(holder);
      }
      slot = &holder->next;
    }
    return nullptr;
  }

  void free_holder(realloc_holder* held) noexcept {
    rebound<realloc_holder> a(alloc_);
    held->~realloc_holder();
    std::allocator_traits<rebound<realloc_holder>>::deallocate(a, held, 1);
  }

  // The block moves to the realloc's call site.
  void realloc_add_block(kvoEventArgs const& args, realloc_holder* held) noexcept {
    if (held == nullptr && args.frame_count == 0) return;
    trace_type const trace = trace_of(args);
    table_lock lock(*this);
    if (held != nullptr) handle_remove_block(held->site);
    if (args.frame_count != 0) handle_add_block(args, trace);
  }

  // The realloc failed and the old block lives on: it goes back to its site.
  // A block that cannot go back leaves its site's count, so that no site
  // keeps a count without a block.
  void realloc_restore_block(kvoEventArgs const& args, realloc_holder* held) noexcept {
    if (held == nullptr) return;
    table_lock lock(*this);
    bool restored = false;
    try {
      restored = blocks_.emplace(args.ptr, held->site).second;
      if (!restored) ++errors_[1];
    } catch (...) {
    }
    if (!restored) handle_remove_block(held->site);
  }

  sites_map sites_;
  blocks_map blocks_;
  ku::diag::osx::safe_mutex mutex_;
  allocator_type alloc_;
  std::atomic<bool> observing_;
  std::atomic<std::uint64_t> errors_[4];
  std::uint64_t const serial_;
  std::uint64_t generation_;
};

// Built once in the library.
extern template class LeaksObserver<std::allocator>;
extern template class LeaksObserver<QObserver_bypass_allocator>;

}  // namespace detail
}  // namespace mem
}  // namespace ku

#endif

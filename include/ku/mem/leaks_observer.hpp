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
// Tables. Blocks are split by address into 64 shards, each with its own
// site table (counting that shard's blocks only) and its own lock, so that
// threads allocating at once rarely wait for each other; a snapshot sums a
// site's figures over the shards. Each observer holds 65 safe_mutex
// semaphores (the shards and the realloc holders) of the process's 1024.
//
// Safety rules of the hooks, which run inside allocation events on any
// thread:
//  - nothing reachable with a table lock held allocates from the observed
//    heap: the tables, the realloc holders and the snapshot's merged copy
//    all come from the observer's allocator; the caller's vector is filled
//    after unlock;
//  - the locks are safe_mutexes (they never allocate); a hook holds one at a
//    time; observe() holds shard 0's, passes each other one, then takes the
//    stack-demand lock and, through collect_stacks, the administrator's:
//    that is the lock order;
//  - a hook never throws (the allocation functions cannot pass it on).
//
// Realloc. The block leaves the table at the before-event (once realloc has
// moved it, another thread may get the old address from malloc) and its
// site's count waits in a holder until the after-event. The holders are the
// observer's own, in a small table keyed by the event record (the library
// hands one record to both events of a call) and checked against the
// pointer; the record's one scratch slot, shared by all observers of the
// event, is left alone. So two sessions at once, or one ending while another
// starts between a realloc's two events, never see each other's holders,
// and a holder whose after-event never came is freed with its observer.
//
// Several observers at once share one more thing: the stack mask of the
// library. It stays on while any leak observer records (a count decides,
// not the last caller).
//
// After fork. In a forked child the observer's locks no longer exclude (their
// semaphores belong to the parent), no events arrive any more, and a parent
// thread may have been changing the tables at the fork. The child's first
// use of an inherited observer therefore starts from empty tables; the old
// ones are left as they are, never walked or freed. Use an inherited
// observer from one thread only.
#ifndef KU_MEM_LEAKS_OBSERVER_HPP
#define KU_MEM_LEAKS_OBSERVER_HPP

#include "ku/config.hpp"
#include "ku/diag/safe_mutex.hpp"
#include "ku/diag/stacktrace.hpp"
#include "ku/except/exception.hpp"
#include "ku/mem/QObserverAdmin.hpp"

#include <boost/functional/hash.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/unordered_map.hpp>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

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

  // The tables are split by block address into this many shards, each under
  // its own lock, so that threads allocating at once rarely meet.
  static constexpr std::size_t shard_count = 64;

  explicit LeaksObserver(allocator_type const& alloc = allocator_type())
      : alloc_(alloc), observing_(false), errors_{}, holders_(alloc) {
    std::size_t built = 0;
    try {
      for (; built < shard_count; ++built) ::new (static_cast<void*>(&shards_[built])) shard(alloc);
    } catch (...) {
      while (built > 0) shards_[--built].~shard();
      throw;
    }
  }

  ~LeaksObserver() override {
    flush_leaks_errors(errors_);
    if (observing_.load(std::memory_order_relaxed)) leaks_stack_demand_drop();
    for (shard& s : shards_) s.~shard();
  }

  // Switches recording on or off; returns the previous state. Once it
  // returns, no hook records a block any more (or, switching on, misses one).
  bool observe(bool on) {
    // Shard 0's lock orders concurrent calls; every other shard's lock is
    // passed once, so that a hook that saw the old state has finished.
    table_lock first(*this, shards_[0]);
    bool const was = observing_.exchange(on, std::memory_order_relaxed);
    for (std::size_t i = 1; i < shard_count; ++i) table_lock pass(*this, shards_[i]);
    if (was != on) leaks_stack_demand(*this, on);
    return was;
  }

  // The call sites in trace order. Throws SnapshotWhileActive while
  // recording; writes and clears the error counts first.
  void snapshot(std::vector<leaks::callsite>& out) {
    if (observing_.load(std::memory_order_relaxed)) throw leaks::SnapshotWhileActive();
    flush_errors();
    sites_map const sites = merged_sites();
    out.assign(sites.begin(), sites.end());
  }

  void flush_errors() { flush_leaks_errors(errors_); }

  // The figures of the site that allocated `block`, when it is tracked.
  bool get_callsite_info(void* block, leaks::CSinfo& out) {
    std::optional<trace_type> trace;
    {
      shard& s = shard_of(block);
      table_lock lock(*this, s);
      auto const entry = s.blocks.find(block);
      if (entry == s.blocks.end()) return false;
      trace.emplace(entry->second->first);
    }
    leaks::CSinfo sum{0, 0, 0};
    for (shard& s : shards_) {
      table_lock lock(*this, s);
      auto const site = s.sites.find(*trace);
      if (site != s.sites.end()) merge(sum, site->second);
    }
    out = sum;
    return true;
  }

  void get_stats(LOstats& stats) {
    stats.observing = observing_.load(std::memory_order_relaxed);
    stats.blocks = 0;
    for (shard& s : shards_) {
      table_lock lock(*this, s);
      stats.blocks += s.blocks.size();
    }
    stats.call_sites = merged_sites().size();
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
    } else if (args.result != nullptr) {
      realloc_add_block(args);
    } else if (args.size != 0) {
      realloc_restore_block(args);
    }
  }

 private:
  template <class T>
  using rebound = typename std::allocator_traits<allocator_type>::template rebind_alloc<T>;

  using sites_map = std::map<trace_type, leaks::CSinfo, std::less<trace_type>,
                             rebound<std::pair<trace_type const, leaks::CSinfo>>>;
  using sites_iterator = typename sites_map::iterator;
  using blocks_map =
      boost::unordered_map<void*, sites_iterator, boost::hash<void*>, std::equal_to<void*>,
                           rebound<std::pair<void* const, sites_iterator>>>;

  // The site of a block between a realloc's two events.
  struct realloc_holder {
    void* ptr;
    sites_iterator site;
  };
  using holders_map =
      boost::unordered_map<kvoEventArgs const*, realloc_holder, boost::hash<kvoEventArgs const*>,
                           std::equal_to<kvoEventArgs const*>,
                           rebound<std::pair<kvoEventArgs const* const, realloc_holder>>>;

  // The blocks whose addresses fall to it and their sites, with the counts
  // of those blocks only. Not over-aligned: observers live in the bypass
  // allocation, which aligns as malloc does.
  struct shard {
    explicit shard(allocator_type const& a) : sites(empty_sites(a)), blocks(empty_blocks(a)) {}
    // In a forked child: the old tables' lifetime ends without their
    // destructors, since they may be half-changed, and their memory is the
    // child's private copy.
    void forget(allocator_type const& a) noexcept {
      ::new (static_cast<void*>(&sites)) sites_map(empty_sites(a));
      ::new (static_cast<void*>(&blocks)) blocks_map(empty_blocks(a));
    }

    sites_map sites;
    blocks_map blocks;
    ku::diag::osx::safe_mutex mutex;
    std::uint64_t generation = leaks_fork_generation.load(std::memory_order_relaxed);
  };

  // The holders of reallocs in flight, whatever shard their blocks are in.
  struct holder_table {
    explicit holder_table(allocator_type const& a) : holders(empty_holders(a)) {}
    void forget(allocator_type const& a) noexcept {
      ::new (static_cast<void*>(&holders)) holders_map(empty_holders(a));
    }

    holders_map holders;
    ku::diag::osx::safe_mutex mutex;
    std::uint64_t generation = leaks_fork_generation.load(std::memory_order_relaxed);
  };

  static sites_map empty_sites(allocator_type const& a) {
    return sites_map(std::less<trace_type>(), typename sites_map::allocator_type(a));
  }
  static blocks_map empty_blocks(allocator_type const& a) {
    return blocks_map(11, boost::hash<void*>(), std::equal_to<void*>(),
                      typename blocks_map::allocator_type(a));
  }
  static holders_map empty_holders(allocator_type const& a) {
    return holders_map(8, boost::hash<kvoEventArgs const*>(), std::equal_to<kvoEventArgs const*>(),
                       typename holders_map::allocator_type(a));
  }

  shard& shard_of(void const* block) noexcept {
    auto const a = reinterpret_cast<std::uintptr_t>(block) >> 4;
    return shards_[(a * 0x9E3779B97F4A7C15u) >> 58];
  }
  static_assert(shard_count == 64, "shard_of takes the top 6 bits");

  // A table's lock with the table's state: in a forked child it first
  // trades inherited tables for empty ones (see the top of the file).
  class table_lock {
   public:
    template <class Table>
    table_lock(LeaksObserver& o, Table& t) noexcept : lock_(t.mutex) {
      std::uint64_t const now = leaks_fork_generation.load(std::memory_order_relaxed);
      if (t.generation != now) {
        t.forget(o.alloc_);
        t.generation = now;
      }
    }

   private:
    boost::unique_lock<ku::diag::osx::safe_mutex> lock_;
  };

  static void merge(leaks::CSinfo& into, leaks::CSinfo const& from) noexcept {
    if (into.largest_size == 0) {
      into.smallest_size = from.smallest_size;
    } else if (from.largest_size != 0) {
      into.smallest_size = std::min(into.smallest_size, from.smallest_size);
    }
    into.largest_size = std::max(into.largest_size, from.largest_size);
    into.live_blocks += from.live_blocks;
  }

  // Every site once, its figures summed over the shards, in trace order,
  // in the observer's own memory: filling the caller's vector under a lock
  // could free its old buffer, and that free event would wait for the lock.
  sites_map merged_sites() {
    sites_map merged(empty_sites(alloc_));
    for (shard& s : shards_) {
      table_lock lock(*this, s);
      auto hint = merged.begin();
      for (auto const& site : s.sites) {
        // Both in trace order: the place of each is at or after the last.
        std::size_t const before = merged.size();
        hint = merged.try_emplace(hint, site.first, site.second);
        if (merged.size() == before) merge(hint->second, site.second);
        ++hint;
      }
    }
    return merged;
  }

  static trace_type trace_of(kvoEventArgs const& args) noexcept {
    return trace_type(args.frames, std::min<std::size_t>(args.frame_count, 48));
  }

  void add_block(kvoEventArgs const& args) noexcept {
    if (args.result == nullptr || args.frame_count == 0) return;
    trace_type const trace = trace_of(args);  // built before the lock: shorter hold
    shard& s = shard_of(args.result);
    table_lock lock(*this, s);
    handle_add_block(s, args, trace);
  }

  // s's lock held (as for every member below that takes a shard).
  void handle_add_block(shard& s, kvoEventArgs const& args, trace_type const& trace) noexcept {
    if (!observing_.load(std::memory_order_relaxed)) return;
    bool site_inserted = false;
    sites_iterator site;
    try {
      site = s.sites.lower_bound(trace);
      if (site == s.sites.end() || trace < site->first) {
        site = s.sites.emplace_hint(site, trace, leaks::CSinfo{0, 0, 0});
        site_inserted = true;
      }
      if (s.blocks.emplace(args.result, site).second) {
        ++site->second.live_blocks;
      } else {
        ++errors_[2];
      }
    } catch (...) {
      ++errors_[3];
      if (site_inserted) s.sites.erase(site);
      return;
    }
    std::uint64_t const size = args.count != 0 ? args.count * args.size : args.size;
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
    shard& s = shard_of(p);
    table_lock lock(*this, s);
    auto const entry = s.blocks.find(p);
    if (entry == s.blocks.end()) return;
    handle_remove_block(s, entry->second);
    s.blocks.erase(entry);
  }

  static void handle_remove_block(shard& s, sites_iterator site) noexcept {
    if (--site->second.live_blocks == 0) s.sites.erase(site);
  }

  // The block's count waits in a holder until the after-event. Each step
  // takes one lock at a time: the site stays, since its count still holds
  // the block.
  void realloc_remove_block(kvoEventArgs const& args) noexcept {
    sites_iterator site;
    {
      shard& s = shard_of(args.ptr);
      table_lock lock(*this, s);
      auto const entry = s.blocks.find(args.ptr);
      if (entry == s.blocks.end()) return;
      site = entry->second;
      s.blocks.erase(entry);
    }
    std::optional<realloc_holder> const stale = take_holder(args);
    if (stale) drop_holder(*stale);  // from a call whose after-event never came
    bool held = false;
    {
      table_lock lock(*this, holders_);
      try {
        held = holders_.holders.emplace(&args, realloc_holder{args.ptr, site}).second;
      } catch (...) {
      }
    }
    if (!held) {
      ++errors_[0];
      drop_holder(realloc_holder{args.ptr, site});
    }
  }

  // This call's holder, taken out of the table.
  std::optional<realloc_holder> take_holder(kvoEventArgs const& args) noexcept {
    table_lock lock(*this, holders_);
    auto const held = holders_.holders.find(&args);
    if (held == holders_.holders.end()) return std::nullopt;
    realloc_holder const h = held->second;
    holders_.holders.erase(held);
    return h;
  }

  // The held block leaves its site.
  void drop_holder(realloc_holder const& h) noexcept {
    shard& s = shard_of(h.ptr);
    table_lock lock(*this, s);
    handle_remove_block(s, h.site);
  }

  // This call's holder; none when the before-event found the block
  // untracked or came before this observer was attached. One of an older
  // call on the same record (its after-event never came) gives its count
  // back.
  std::optional<realloc_holder> holder_of(kvoEventArgs const& args) noexcept {
    std::optional<realloc_holder> h = take_holder(args);
    if (h && h->ptr != args.ptr) {
      drop_holder(*h);
      h.reset();
    }
    return h;
  }

  // The block moves to the realloc's call site (and maybe to another shard).
  void realloc_add_block(kvoEventArgs const& args) noexcept {
    trace_type const trace = trace_of(args);
    if (auto const h = holder_of(args)) drop_holder(*h);
    if (args.frame_count == 0) return;
    shard& s = shard_of(args.result);
    table_lock lock(*this, s);
    handle_add_block(s, args, trace);
  }

  // The realloc failed and the old block lives on: it goes back to its site.
  // A block that cannot go back leaves its site's count, so that no site
  // keeps a count without a block.
  void realloc_restore_block(kvoEventArgs const& args) noexcept {
    auto const h = holder_of(args);
    if (!h) return;
    shard& s = shard_of(args.ptr);
    table_lock lock(*this, s);
    bool restored = false;
    try {
      restored = s.blocks.emplace(args.ptr, h->site).second;
      if (!restored) ++errors_[1];
    } catch (...) {
    }
    if (!restored) handle_remove_block(s, h->site);
  }

  allocator_type alloc_;
  std::atomic<bool> observing_;
  std::atomic<std::uint64_t> errors_[4];
  holder_table holders_;
  union {
    shard shards_[shard_count];  // built and destroyed by hand, each with alloc_
  };
};

// Built once in the library.
extern template class LeaksObserver<std::allocator>;
extern template class LeaksObserver<QObserver_bypass_allocator>;

}  // namespace detail
}  // namespace mem
}  // namespace ku

#endif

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
// After fork. In a forked child the observer's lock no longer excludes (its
// semaphore belongs to the parent), no events arrive any more, and a parent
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

  explicit LeaksObserver(allocator_type const& alloc = allocator_type())
      : sites_(empty_sites(alloc)),
        blocks_(empty_blocks(alloc)),
        alloc_(alloc),
        observing_(false),
        errors_{},
        holders_(empty_holders(alloc)),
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
    } else if (args.result != nullptr) {
      realloc_add_block(args);
    } else if (args.size != 0) {
      realloc_restore_block(args);
    }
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

  // The site of a block between a realloc's two events.
  struct realloc_holder {
    void* ptr;
    sites_iterator site;
  };
  using holders_map =
      boost::unordered_map<kvoEventArgs const*, realloc_holder, boost::hash<kvoEventArgs const*>,
                           std::equal_to<kvoEventArgs const*>,
                           rebound<std::pair<kvoEventArgs const* const, realloc_holder>>>;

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
    ::new (static_cast<void*>(&sites_)) sites_map(empty_sites(alloc_));
    ::new (static_cast<void*>(&blocks_)) blocks_map(empty_blocks(alloc_));
    ::new (static_cast<void*>(&holders_)) holders_map(empty_holders(alloc_));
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

  // Lock held (as for every member below). A holder left by a call whose
  // after-event never reached this observer gives its count back.
  void drop_holder(typename holders_map::iterator held) noexcept {
    handle_remove_block(held->second.site);
    holders_.erase(held);
  }

  void realloc_remove_block(kvoEventArgs const& args) noexcept {
    table_lock lock(*this);
    auto const entry = blocks_.find(args.ptr);
    if (entry == blocks_.end()) return;
    auto const stale = holders_.find(&args);
    if (stale != holders_.end()) drop_holder(stale);
    try {
      holders_.emplace(&args, realloc_holder{args.ptr, entry->second});
    } catch (...) {
      ++errors_[0];
      handle_remove_block(entry->second);
    }
    blocks_.erase(entry);
  }

  // This call's holder, taken out of the table; none when the before-event
  // found the block untracked or came before this observer was attached.
  std::optional<sites_iterator> take_holder(kvoEventArgs const& args) noexcept {
    auto const held = holders_.find(&args);
    if (held == holders_.end()) return std::nullopt;
    if (held->second.ptr != args.ptr) {
      drop_holder(held);
      return std::nullopt;
    }
    sites_iterator const site = held->second.site;
    holders_.erase(held);
    return site;
  }

  // The block moves to the realloc's call site.
  void realloc_add_block(kvoEventArgs const& args) noexcept {
    trace_type const trace = trace_of(args);
    table_lock lock(*this);
    if (auto const site = take_holder(args)) handle_remove_block(*site);
    if (args.frame_count != 0) handle_add_block(args, trace);
  }

  // The realloc failed and the old block lives on: it goes back to its site.
  // A block that cannot go back leaves its site's count, so that no site
  // keeps a count without a block.
  void realloc_restore_block(kvoEventArgs const& args) noexcept {
    table_lock lock(*this);
    auto const site = take_holder(args);
    if (!site) return;
    bool restored = false;
    try {
      restored = blocks_.emplace(args.ptr, *site).second;
      if (!restored) ++errors_[1];
    } catch (...) {
    }
    if (!restored) handle_remove_block(*site);
  }

  sites_map sites_;
  blocks_map blocks_;
  ku::diag::osx::safe_mutex mutex_;
  allocator_type alloc_;
  std::atomic<bool> observing_;
  std::atomic<std::uint64_t> errors_[4];
  holders_map holders_;
  std::uint64_t generation_;
};

// Built once in the library.
extern template class LeaksObserver<std::allocator>;
extern template class LeaksObserver<QObserver_bypass_allocator>;

}  // namespace detail
}  // namespace mem
}  // namespace ku

#endif

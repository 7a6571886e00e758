// hazard_managed_object: a copy-on-write value that any number of threads
// read without locks and without allocating.
//
//   ku::util::hazard_managed_object<std::set<int>> s(64, {});
//   s.update_and_acquire([](std::set<int>& v) { v.insert(7); });
//   if (auto p = s.try_acquire()) use(*p);   // p keeps the copy alive
//
// One copy of T is current. A writer copies it, changes the copy and
// publishes it by compare-and-swap; the replaced copy is retired to the
// writer's record and freed once no record's hazard pointer names it.
//
// Design. Records form a ring that only grows (new records go in right after
// the head by compare-and-swap), so a record may be walked while another
// thread adds one, and a record pointer stays valid for the object's life.
// A thread owns a record while its `active` flag is set; only the owner
// touches the record's retired list, and the owner's `hazard` names the copy
// it reads.
//
// Memory orders, and why:
//  - Protect: load `current`, exchange it into `hazard`, load `current`
//    again; all sequentially consistent. The writer publishes by a
//    sequentially consistent CAS and scans hazards with sequentially
//    consistent loads, so a reader whose second load still saw the old copy
//    published its hazard before the writer's scan could miss it. Acquire and
//    release alone would let the hazard store pass the reload.
//  - Release of a record: `hazard` to null (release) then `active` to false
//    (release). The collector's load of the null hazard synchronises with the
//    reader's store, so every read of the copy happens before its free.
//  - Taking a record: CAS on `active` with acquire, so the new owner sees the
//    retired list as the last owner left it.
//  - Ring links: published by a CAS on head's `next`, walked with acquire
//    loads, so a walker never sees a half-built record. The CAS and the
//    collector's walk are sequentially consistent: a record linked in by a
//    reader before it protected the old copy must be in the scan that
//    follows the writer's CAS on `current` (acquire alone would let the scan
//    read a stale `next` and skip it), and one linked in later protects only
//    copies that are still current.
//
// Readers never block: `try_acquire` takes a free record or returns an empty
// pointer and never allocates; `acquire` adds a record (through the
// allocator) when every record is taken. Each thread remembers the record it
// last used, so concurrent readers settle on records of their own and do not
// fight over the head's cache line. Records are aligned so that the hot
// fields of two records never share a cache line, nor a pair of lines that
// the adjacent-line prefetcher fetches together.
//
// Every byte (copies, records, retired lists, the hazard scan) comes from
// Alloc, rebound as needed. An allocator may throw or return null; a null
// result is reported as ku::except::bad_alloc().
//
// `reset`, the destructor and `force_collect_garbage_` free copies without
// looking at hazards: call them only when no reader or update handle is
// alive. Members ending in an underscore are for tests.
#ifndef KU_UTIL_HAZARD_MANAGED_OBJECT_HPP
#define KU_UTIL_HAZARD_MANAGED_OBJECT_HPP

#include "ku/except/bad_alloc.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace ku::util {

namespace detail {
// Distinguishes object lifetimes for the per-thread record hint: an object
// built later at the same address never matches an old hint.
inline std::atomic<std::uint64_t> hazard_object_serial{0};

// The alignment of a record: two cache lines.
inline constexpr std::size_t hazard_record_alignment = 128;

[[noreturn]] inline void hazard_out_of_memory() { throw ku::except::bad_alloc(); }

// A's allocation rebound to U, turning a null result into an exception, so
// that standard containers over it never see a null block.
template <class U, class A>
class never_null_allocator {
  using base_type = typename std::allocator_traits<A>::template rebind_alloc<U>;
  using base_traits = std::allocator_traits<base_type>;

 public:
  using value_type = U;
  template <class W>
  struct rebind {
    using other = never_null_allocator<W, A>;
  };

  explicit never_null_allocator(A const& a) : base_(a) {}
  template <class W>
  never_null_allocator(never_null_allocator<W, A> const& o) : base_(o.base_) {}

  U* allocate(std::size_t n) {
    U* p = base_traits::allocate(base_, n);
    if (!p) hazard_out_of_memory();
    return p;
  }
  void deallocate(U* p, std::size_t n) noexcept { base_traits::deallocate(base_, p, n); }

  template <class W>
  bool operator==(never_null_allocator<W, A> const& o) const {
    return base_ == o.base_;
  }
  template <class W>
  bool operator!=(never_null_allocator<W, A> const& o) const {
    return !(*this == o);
  }

 private:
  template <class, class>
  friend class never_null_allocator;
  base_type base_;
};
}  // namespace detail

template <class T, class Alloc = std::allocator<T>>
class hazard_managed_object {
  using value_alloc = detail::never_null_allocator<T, Alloc>;
  using value_traits = std::allocator_traits<value_alloc>;
  using pointer_alloc = detail::never_null_allocator<T*, Alloc>;

 public:
  class hp_record;

  // Deleter of the guarded pointers: gives the record back (hazard first).
  class hp_record_release {
   public:
    hp_record_release() noexcept = default;
    explicit hp_record_release(hp_record* r) noexcept : record_(r) {}
    void operator()(T const*) const noexcept {
      if (record_) record_->release();
    }

   private:
    hp_record* record_ = nullptr;
  };

  // A copy of the value held for reading; the copy lives at least as long as
  // the pointer.
  using guarded_ptr = std::unique_ptr<T const, hp_record_release>;

  // Frees a copy made through the allocator (see make_value, reset).
  class value_delete {
   public:
    explicit value_delete(Alloc const& a) : alloc_(a) {}
    void operator()(T* p) const { destroy_value(alloc_, p); }

   private:
    Alloc alloc_;
  };
  using value_ptr = std::unique_ptr<T, value_delete>;

  class alignas(detail::hazard_record_alignment) hp_record {
    // An allocator need only give the alignment of max_align_t, so a
    // record's block has room to align the record within it.
    using block = std::max_align_t;
    using block_alloc = detail::never_null_allocator<block, Alloc>;
    using block_traits = std::allocator_traits<block_alloc>;
    static constexpr std::size_t block_count() noexcept {
      return (sizeof(hp_record) + alignof(hp_record) - alignof(block) + sizeof(block) - 1) /
             sizeof(block);
    }

   public:
    // The head: inactive, a ring of one.
    explicit hp_record(Alloc const& a) : retired_(pointer_alloc(a)), next_(this) {
      retired_.reserve(4);
    }

    // A record linked in right after head, built in `memory`.
    hp_record(Alloc const& a, hp_record& head, bool active, block* memory)
        : active_(active), retired_(pointer_alloc(a)), block_(memory) {
      retired_.reserve(4);
      hp_record* first = head.next_.load(std::memory_order_relaxed);
      do {
        next_.store(first, std::memory_order_relaxed);
      } while (!head.next_.compare_exchange_weak(first, this, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed));
    }

    hp_record(hp_record const&) = delete;
    hp_record& operator=(hp_record const&) = delete;

    // Releases the list's storage, not the copies it names.
    ~hp_record() = default;

    bool active() const noexcept { return active_.load(std::memory_order_acquire); }
    T const* hazard() const noexcept { return hazard_.load(std::memory_order_seq_cst); }
    std::size_t retired_count() const noexcept { return retired_.size(); }
    hp_record* next() const noexcept { return next_.load(std::memory_order_acquire); }

    bool try_take() noexcept {
      if (active_.load(std::memory_order_relaxed)) return false;
      bool expected = false;
      return active_.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }

    void release() noexcept {
      hazard_.store(nullptr, std::memory_order_release);
      active_.store(false, std::memory_order_release);
    }

    // Publishes the copy named by `src` as this record's hazard and returns
    // it once `src` still names it, so it cannot be freed while held.
    T* protect(std::atomic<T*> const& src) noexcept {
      T* p = src.load(std::memory_order_seq_cst);
      for (;;) {
        hazard_.exchange(p, std::memory_order_seq_cst);
        T* again = src.load(std::memory_order_seq_cst);
        if (again == p) return p;
        p = again;
      }
    }

    void set_hazard(T* p) noexcept { hazard_.exchange(p, std::memory_order_seq_cst); }

    // Destroys and frees every retired copy.
    void clear(Alloc& a) noexcept {
      for (T* p : retired_) destroy_value(a, p);
      retired_.clear();
    }

    // Frees the retired copies that no other record names. Survivors keep
    // their place; without memory for the scan nothing is freed this time.
    void collect_garbage_(Alloc& a) noexcept {
      try {
        std::vector<T*, pointer_alloc> hazards{pointer_alloc(a)};
        walk_ring(*this, std::memory_order_seq_cst, [&](hp_record& r) {
          if (&r != this) hazards.push_back(r.hazard_.load(std::memory_order_seq_cst));
          return false;
        });
        std::sort(hazards.begin(), hazards.end());
        auto keep = std::remove_if(retired_.begin(), retired_.end(), [&](T* p) {
          if (std::binary_search(hazards.begin(), hazards.end(), p)) return false;
          destroy_value(a, p);
          return true;
        });
        retired_.erase(keep, retired_.end());
      } catch (std::bad_alloc const&) {
        // Nothing was freed; a later collection or the destructor frees them.
      }
    }

   private:
    friend class hazard_managed_object;

    static hp_record* make(Alloc const& a, hp_record& head, bool active) {
      block_alloc ba(a);
      block* memory = block_traits::allocate(ba, block_count());
      void* at = memory;
      std::size_t room = block_count() * sizeof(block);
      std::align(alignof(hp_record), sizeof(hp_record), at, room);  // room enough by block_count()
      try {
        return ::new (at) hp_record(a, head, active, memory);
      } catch (...) {
        block_traits::deallocate(ba, memory, block_count());
        throw;
      }
    }

    static void destroy(Alloc const& a, hp_record* r) noexcept {
      block_alloc ba(a);
      block* memory = r->block_;
      r->~hp_record();
      block_traits::deallocate(ba, memory, block_count());
    }

    // Calls f(record) on every record of the ring, from `start` round to the
    // one before it, until f returns true; returns that record, or null. A
    // record's link is read before f sees it, so f may destroy it.
    template <class R, class F>
    static R* walk_ring(R& start, std::memory_order order, F f) {
      R* r = &start;
      do {
        R* next = r->next_.load(order);
        if (f(*r)) return r;
        r = next;
      } while (r != &start);
      return nullptr;
    }

    // The hot fields, read by other threads, come first.
    std::atomic<bool> active_{false};
    std::atomic<T*> hazard_{nullptr};
    std::vector<T*, pointer_alloc> retired_;
    std::atomic<hp_record*> next_{nullptr};
    block* block_ = nullptr;  // the allocation this record was built in; none for the head
  };

  // A ring of max(n, 1) records and a current copy of a default T.
  explicit hazard_managed_object(unsigned long n = 1, Alloc const& alloc = Alloc())
      : head_(alloc), alloc_(alloc) {
    T const prototype{};
    value_ptr first = make_value(prototype);
    create_hp_records_(n);
    current_.store(first.release(), std::memory_order_release);
  }

  hazard_managed_object(hazard_managed_object const&) = delete;
  hazard_managed_object& operator=(hazard_managed_object const&) = delete;

  ~hazard_managed_object() {
    reset(value_ptr(nullptr, value_delete(alloc_)));
    destroy_hp_records_();
  }

  // A copy of T built through the allocator, fit for reset.
  template <class... Args>
  value_ptr make_value(Args&&... args) const {
    value_alloc va(alloc_);
    T* mem = value_traits::allocate(va, 1);
    try {
      value_traits::construct(va, mem, std::forward<Args>(args)...);
    } catch (...) {
      value_traits::deallocate(va, mem, 1);
      throw;
    }
    return value_ptr(mem, value_delete(alloc_));
  }

  // Holds the current copy for reading. Never allocates: an empty pointer
  // when every record is taken.
  guarded_ptr try_acquire() noexcept {
    hp_record* r = take_cached_record();
    if (!r) return guarded_ptr();
    return guarded_ptr(r->protect(current_), hp_record_release(r));
  }

  // Holds the current copy for reading; adds a record through the allocator
  // when every record is taken.
  guarded_ptr acquire() {
    hp_record* r = take_cached_record();
    if (!r) r = add_record(true);
    remember(r);
    return guarded_ptr(r->protect(current_), hp_record_release(r));
  }

  // Publishes a copy of the current value changed by f(T&) and returns that
  // copy, held. A throwing f (or copy) leaves the value unchanged.
  template <class F>
  guarded_ptr update_and_acquire(F f) {
    hp_record* r1 = take_record();
    hold_record hold1(r1);
    r1->retired_.reserve(r1->retired_.size() + 1);  // the retirement cannot fail
    hp_record* r2 = take_record();
    hold_record hold2(r2);

    value_alloc va(alloc_);
    T* fresh = value_traits::allocate(va, 1);
    struct free_memory {
      value_alloc& va;
      T* p;
      ~free_memory() {
        if (p) value_traits::deallocate(va, p, 1);
      }
    } fresh_memory{va, fresh};

    T* old;
    for (;;) {
      old = r1->protect(current_);
      value_traits::construct(va, fresh, *old);
      try {
        f(*fresh);
      } catch (...) {
        value_traits::destroy(va, fresh);
        throw;
      }
      r2->set_hazard(fresh);
      if (current_.compare_exchange_strong(old, fresh, std::memory_order_seq_cst)) break;
      value_traits::destroy(va, fresh);
    }
    fresh_memory.p = nullptr;

    r1->retired_.push_back(old);
    r1->set_hazard(nullptr);
    if (r1->retired_.size() > 3) r1->collect_garbage_(alloc_);
    hold2.keep();
    return guarded_ptr(fresh, hp_record_release(r2));
  }

  // Frees every copy without looking at hazards, then makes `replacement`
  // (from make_value, or empty) current. Quiescent use only.
  void reset(value_ptr replacement) noexcept {
    force_collect_garbage_();
    destroy_value(alloc_, current_.exchange(replacement.release(), std::memory_order_acq_rel));
  }

  // Test hooks; quiescent use only except visit_records_.
  void force_collect_garbage_() noexcept {
    walk([&](hp_record& r) {
      r.clear(alloc_);
      return false;
    });
  }

  void create_hp_records_(unsigned long n) {
    try {
      for (unsigned long i = 1; i < n; ++i) hp_record::make(alloc_, head_, false);
    } catch (...) {
      destroy_hp_records_();
      throw;
    }
  }

  void destroy_hp_records_() noexcept {
    walk([&](hp_record& r) {
      if (&r != &head_) hp_record::destroy(alloc_, &r);
      return false;
    });
    head_.next_.store(&head_, std::memory_order_release);
    serial_ = next_serial();  // per-thread hints may name freed records
  }

  template <class V>
  void visit_records_(V v) const {
    hp_record::walk_ring(head_, std::memory_order_acquire, [&](hp_record const& r) {
      v(r);
      return false;
    });
  }

 private:
  // Gives a record back unless kept for the caller.
  class hold_record {
   public:
    explicit hold_record(hp_record* r) noexcept : r_(r) {}
    hold_record(hold_record const&) = delete;
    hold_record& operator=(hold_record const&) = delete;
    ~hold_record() {
      if (r_) r_->release();
    }
    void keep() noexcept { r_ = nullptr; }

   private:
    hp_record* r_;
  };

  struct record_hint {
    void const* owner;
    std::uint64_t serial;
    hp_record* record;
  };
  static record_hint& hint() noexcept {
    static thread_local record_hint h{};
    return h;
  }

  static void destroy_value(Alloc const& a, T* p) noexcept {
    if (!p) return;
    value_alloc va(a);
    value_traits::destroy(va, p);
    value_traits::deallocate(va, p, 1);
  }

  // The ring from head; see hp_record::walk_ring.
  template <class F>
  hp_record* walk(F f) noexcept {
    return hp_record::walk_ring(head_, std::memory_order_acquire, f);
  }

  // The first free record from head, or null.
  hp_record* find_free_record() noexcept {
    return walk([](hp_record& r) { return r.try_take(); });
  }

  // A reader's record: the one this thread used last when it is free, else
  // the first free one.
  hp_record* take_cached_record() noexcept {
    record_hint& h = hint();
    if (h.owner == this && h.serial == serial_ && h.record->try_take()) return h.record;
    hp_record* r = find_free_record();
    if (r) remember(r);
    return r;
  }

  static std::uint64_t next_serial() noexcept {
    return detail::hazard_object_serial.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  void remember(hp_record* r) noexcept { hint() = record_hint{this, serial_, r}; }

  hp_record* take_record() {
    hp_record* r = find_free_record();
    return r ? r : add_record(true);
  }

  hp_record* add_record(bool active) { return hp_record::make(alloc_, head_, active); }

  std::atomic<T*> current_{nullptr};
  // Aligned as every record: readers' loads of current stay off the line of
  // head's active flag.
  hp_record head_;
  Alloc alloc_;
  std::uint64_t serial_ = next_serial();
};

}  // namespace ku::util

#endif

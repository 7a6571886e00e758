// A per-thread cache in front of the contexts' locked look-up.
//
// A lookup that finds or creates an instance remembers (context serial, key
// id) -> instance in a small direct-mapped table of the calling thread. The
// next lookup of that key in that context on that thread is answered from
// the table without any lock or shared write, which is what keeps lookups of
// existing instances flat across threads.
//
// Validity: erase bumps one process-wide generation before it removes
// anything, and an entry only answers while the generation is the one read
// before the locked look-up that filled it. So an entry can never outlive an
// erase of its instance; the worst case is a miss that takes the locked path.
// Contexts are told apart by serials that are never reused, so the entries
// of a destroyed context can never be hit again.
#ifndef KU_SRC_STATE_LOOKUP_CACHE_HPP
#define KU_SRC_STATE_LOOKUP_CACHE_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ku {
namespace state {
namespace detail {

class lookup_cache {
 public:
  // A serial for a new context; never 0, never reused.
  static std::uint64_t next_serial() noexcept;

  static std::uint64_t generation() noexcept { return generation_.load(std::memory_order_acquire); }
  // Makes every entry of every thread stale; erase calls it before removing.
  static void invalidate_all() noexcept { generation_.fetch_add(1, std::memory_order_acq_rel); }

  static void* find(std::uint64_t context, std::uint64_t key_id,
                    std::uint64_t generation) noexcept {
    table* const t = table_;
    if (t == nullptr) return nullptr;
    entry const& e = t->slot(context, key_id);
    if (e.context == context && e.key_id == key_id && e.generation == generation) return e.instance;
    return nullptr;
  }

  static void store(std::uint64_t context, std::uint64_t key_id, void* instance,
                    std::uint64_t generation) noexcept {
    table* const t = table_ != nullptr ? table_ : make_table();
    if (t != nullptr) t->slot(context, key_id) = entry{context, key_id, generation, instance};
  }

 private:
  struct entry {
    std::uint64_t context;
    std::uint64_t key_id;
    std::uint64_t generation;
    void* instance;
  };
  struct table {
    static constexpr std::size_t size = 64;
    entry entries[size];

    entry& slot(std::uint64_t context, std::uint64_t key_id) noexcept {
      std::uint64_t const h = (key_id ^ (context * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
      return entries[h >> 58];
    }
  };
  friend struct table_owner;

  // The thread's table, allocated on its first store and freed when the
  // thread ends. Without one (out of memory, or the thread is ending) every
  // lookup takes the locked path.
  static table* make_table() noexcept;

  static std::atomic<std::uint64_t> generation_;
  // A pointer, not the table, so that the library takes eight bytes of
  // static TLS (read without a call) rather than two kilobytes.
  static __thread table* table_;
};

}  // namespace detail
}  // namespace state
}  // namespace ku

#endif

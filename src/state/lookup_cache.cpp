#include "state/lookup_cache.hpp"

#include <new>

namespace ku {
namespace state {
namespace detail {
namespace {

std::atomic<std::uint64_t> context_serials{0};

// Set once the thread's table has been freed at thread exit: look-ups from
// later exit handlers must not allocate a table that nothing would free.
__attribute__((tls_model("initial-exec"))) __thread bool table_retired = false;

}  // namespace

// Frees the thread's table when the thread ends.
struct table_owner {
  void adopt() noexcept {}
  ~table_owner() {
    delete lookup_cache::table_;
    lookup_cache::table_ = nullptr;
    table_retired = true;
  }
};

namespace {
thread_local table_owner this_thread_table_owner;
}  // namespace

std::atomic<std::uint64_t> lookup_cache::generation_{0};
__attribute__((tls_model("initial-exec"))) __thread lookup_cache::table* lookup_cache::table_ =
    nullptr;

std::uint64_t lookup_cache::next_serial() noexcept {
  return context_serials.fetch_add(1, std::memory_order_relaxed) + 1;
}

lookup_cache::table* lookup_cache::make_table() noexcept {
  if (table_retired) return nullptr;
  table* const t = new (std::nothrow) table{};
  if (t == nullptr) return nullptr;
  this_thread_table_owner.adopt();  // first use registers the owner's destructor
  table_ = t;
  return t;
}

}  // namespace detail
}  // namespace state
}  // namespace ku

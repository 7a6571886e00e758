// whoopsiecator: a standard allocator that fails on purpose, for tests of
// code that must survive allocation failures.
//
//   ku::test::whoopsiecator<char> alloc(0, 3);   // the 4th allocation fails
//   std::map<int, int, std::less<int>,
//            ku::test::whoopsiecator<std::pair<int const, int>>> m(alloc);
//
// All copies, rebound copies included, share one state of two counters:
// `alloc_count`, the allocations since the last injected failure, and
// `fail_at`, the value of alloc_count at which the next allocation fails.
// An allocation takes alloc_count and adds one; when the value taken equals
// fail_at, fail_at grows by one, alloc_count starts again at 0 and the
// allocation throws ku::except::bad_alloc(). So each failure comes one
// allocation later than the one before: from (0, 0) the outcomes run fail,
// success, fail, success, success, fail...
//
// The state is not locked: share an allocator between threads only with a
// lock of your own.
#ifndef KU_TEST_WHOOPSIECATOR_HPP
#define KU_TEST_WHOOPSIECATOR_HPP

#include "ku/except/bad_alloc.hpp"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace ku {
namespace test {

// The counters every copy of one allocator shares, whatever its element type.
struct whoopsiecator_state {
  std::uint64_t alloc_count;
  std::uint64_t fail_at;
};

template <class T>
class whoopsiecator {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  using state = whoopsiecator_state;

  // A fail_at no count reaches.
  static constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

  // A new shared state; the default one never fails.
  explicit whoopsiecator(std::uint64_t alloc_count = 0, std::uint64_t fail_at = never)
      : state_(boost::make_shared<state>(state{alloc_count, fail_at})) {}

  template <class U>
  whoopsiecator(whoopsiecator<U> const& other) noexcept : state_(other.shared_state()) {}

  T* allocate(size_type n) {
    if (n > max_size()) throw ku::except::bad_alloc();
    std::uint64_t const taken = state_->alloc_count++;
    if (taken == state_->fail_at) {
      ++state_->fail_at;
      state_->alloc_count = 0;
      throw ku::except::bad_alloc();
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  void deallocate(T* p, size_type) noexcept { ::operator delete(p); }

  // The largest element count whose size fits a size_t.
  static size_type max_size() noexcept {
    static size_type const largest = std::numeric_limits<size_type>::max() / sizeof(T);
    return largest;
  }

  std::uint64_t alloc_count() const noexcept { return state_->alloc_count; }
  std::uint64_t fail_at() const noexcept { return state_->fail_at; }
  // Sets the shared counters, for every copy at once.
  void reset(std::uint64_t alloc_count, std::uint64_t fail_at) noexcept {
    state_->alloc_count = alloc_count;
    state_->fail_at = fail_at;
  }

  boost::shared_ptr<state> const& shared_state() const noexcept { return state_; }

 private:
  boost::shared_ptr<state> state_;
};

// Equal when they share their state: what one allocated, the other frees.
template <class T, class U>
bool operator==(whoopsiecator<T> const& a, whoopsiecator<U> const& b) noexcept {
  return a.shared_state() == b.shared_state();
}

template <class T, class U>
bool operator!=(whoopsiecator<T> const& a, whoopsiecator<U> const& b) noexcept {
  return !(a == b);
}

}  // namespace test
}  // namespace ku

#endif

// Performance counters that a reporting tool reads through the registry.
//
//   ku::perf::atomic_counter<unsigned long> hits;   // starts at 0
//   ++hits;                                         // owners count lock-free
//   hits.fetch_add(n, std::memory_order_relaxed);
//   ku::perf::manager::instance().register_counter(&hits, "cache", "cache::hits", "", "");
//
// A counter is itself the atomic value its owners change: atomic_counter<T>
// is a std::atomic<T> as well as a counter, so counting costs one atomic
// instruction and never touches the registry. The registry only calls
// reset() and collect(), under its own lock; collect() reads the value at
// that instant, not a snapshot consistent across counters.
#ifndef KU_PERF_COUNTER_HPP
#define KU_PERF_COUNTER_HPP

#include "ku/config.hpp"

#include <boost/noncopyable.hpp>
#include <boost/variant/variant.hpp>

#include <atomic>

namespace ku {
namespace perf {

// A collected value. Alternative 1 (unsigned long) is what every counter of
// the library yields; 0 and 2 are for signed and fractional counters. A
// default value is alternative 0 holding 0.
using counter_value = boost::variant<long, unsigned long, double>;

class KU_API counter : private boost::noncopyable {
 public:
  virtual void reset() = 0;
  virtual counter_value collect() const = 0;
  virtual ~counter();
};

template <class T>
class KU_API atomic_counter : public counter, public std::atomic<T> {
 public:
  // Zero explicitly: a std::atomic in automatic storage is not zeroed.
  atomic_counter() noexcept : std::atomic<T>(T()) {}

  // The base's assignment (a store), hidden by the deleted copy assignment.
  using std::atomic<T>::operator=;

  void reset() override { this->store(T()); }
  counter_value collect() const override { return counter_value(this->load()); }
};

extern template class atomic_counter<unsigned long>;

}  // namespace perf
}  // namespace ku

#endif

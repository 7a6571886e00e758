// Four memory counters of one component, registered under one base name.
//
//   ku::mem::named_metrics metrics("heap");   // heap::allocations, heap::bytes, ...
//   ++metrics.allocations;
//   ++metrics.instances;
//   metrics.bytes += n;
//
// The counters are registered with ku::perf::manager in the category
// "memory" for the bundle's whole life. The four sit next to each other, so
// an owner that counts an allocation in three of them touches one cache line.
#ifndef KU_MEM_NAMED_METRICS_HPP
#define KU_MEM_NAMED_METRICS_HPP

#include "ku/config.hpp"
#include "ku/perf/counter.hpp"

#include <string>

namespace ku {
namespace mem {

class KU_API named_metrics {
 public:
  // Registers base + "::allocations", "::deallocations", "::instances" and
  // "::bytes". When one registration throws (a name already registered),
  // those made before it are undone and the exception propagates.
  explicit named_metrics(std::string const& base);
  // Unregisters all four before they are destroyed.
  ~named_metrics();

  perf::atomic_counter<unsigned long> allocations;
  perf::atomic_counter<unsigned long> deallocations;
  perf::atomic_counter<unsigned long> instances;
  perf::atomic_counter<unsigned long> bytes;
};

}  // namespace mem
}  // namespace ku

#endif

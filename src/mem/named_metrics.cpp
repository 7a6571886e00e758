/*
 * Publishes four memory counters under a common base name in the performance registry for as long
 * as the object lives. The registry is given their addresses, so the object must stay in place
 * until its destructor has withdrawn them.
 */
#include "ku/mem/named_metrics.hpp"

#include "ku/perf/manager.hpp"
#include "ku/util/scope_guard.hpp"

namespace ku {
namespace mem {

namespace {
char const category[] = "memory";
}

named_metrics::named_metrics(std::string const& base) {
  perf::manager& registry = perf::manager::instance();
  // Undoing the first three is right whichever registration failed: a
  // counter that is not registered changes nothing.
  util::scope_guard undo([this, &registry] {
    registry.unregister_counter(&allocations);
    registry.unregister_counter(&deallocations);
    registry.unregister_counter(&instances);
  });
  registry.register_counter(&allocations, category, base + "::allocations", "", "");
  registry.register_counter(&deallocations, category, base + "::deallocations", "", "");
  registry.register_counter(&instances, category, base + "::instances", "", "");
  // Comes last and needs no undo step of its own: if it throws, this counter was not registered,
  // and the guard withdraws the other three.
  registry.register_counter(&bytes, category, base + "::bytes", "", "");
  undo.dismiss();
}

named_metrics::~named_metrics() {
  perf::manager& registry = perf::manager::instance();
  registry.unregister_counter(&allocations);
  registry.unregister_counter(&deallocations);
  registry.unregister_counter(&instances);
  registry.unregister_counter(&bytes);
}

}  // namespace mem
}  // namespace ku

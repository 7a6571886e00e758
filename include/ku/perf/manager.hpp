// The process-wide registry of performance counters.
//
//   auto& registry = ku::perf::manager::instance();
//   registry.register_counter(&hits, "cache", "cache::hits", "lookups served", "");
//   std::vector<ku::perf::manager::counter_data> all;
//   registry.collect_counter_data(all);   // one entry per counter, in name order
//   registry.unregister_counter(&hits);   // before hits is destroyed
//
// Counters register under unique names (ordered byte-wise). The registry
// never owns a counter: its owner unregisters it before destroying it. One
// mutex serialises every operation, and the counters' reset() and collect()
// run under it, so a reset and a collection never interleave. Every
// operation throws boost::lock_error when the mutex cannot be locked.
//
// instance() builds the registry on its first call, from any number of
// threads at once, and never destroys it; when building fails
// (boost::thread_resource_error: no mutex) the next call tries again.
#ifndef KU_PERF_MANAGER_HPP
#define KU_PERF_MANAGER_HPP

#include "ku/config.hpp"
#include "ku/perf/counter.hpp"

#include <boost/noncopyable.hpp>

#include <string>
#include <vector>

namespace ku {
namespace perf {

class KU_API manager : private boost::noncopyable {
 public:
  // A snapshot of one registered counter.
  struct KU_API counter_data {
    std::string category;
    std::string name;
    std::string text3;
    std::string text4;
    counter_value value;
  };

  // Thrown by value; they carry nothing.
  class KU_API duplicate_name_exception {};
  class KU_API unknown_counter_exception {};

  static manager& instance();

  // Records c under name; throws duplicate_name_exception, changing
  // nothing, when name is taken. A null c is refused with
  // std::invalid_argument.
  virtual void register_counter(counter* c, std::string const& category, std::string const& name,
                                std::string const& text3, std::string const& text4) = 0;
  // Removes every registration of c; an unregistered c changes nothing.
  virtual void unregister_counter(counter* c) = 0;
  // Throw unknown_counter_exception for a name that is not registered.
  virtual void reset_counter(std::string const& name) = 0;
  virtual void reset_all_counters() = 0;
  virtual counter_data get_counter_data(std::string const& name) = 0;
  // Replaces v's contents by one entry per counter, in name order.
  virtual void collect_counter_data(std::vector<counter_data>& v) = 0;

  virtual ~manager();
};

}  // namespace perf
}  // namespace ku

#endif

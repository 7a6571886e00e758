// The memory manager: the process's switchboard of memory features.
//
//   auto const& pooling = ku::mem::manager::instance().lookup_feature(
//       ku::mem::manager::feature::pooling);
//   if (pooling.enabled()) ...
//
// It lives from the init hooks to the finish hooks (ku::app::init). At
// construction it reads the option string of VORTEN_MEM_MGR (and removes the
// variable from the environment), turns it into eight features, and sets up
// what they ask for: observation of allocations, the out-of-memory new
// handler, the aligned heap. What it settled is written as report lines
// ("MEMORY MANAGEMENT: ...") that write_messages gives to the application.
//
// Option string: keywords separated by ",", exact and case-sensitive, empty
// ones skipped. A preset (debug, default, fastdebug, off, release) sets every
// feature and is taken only as the first keyword; a feature keyword
// (aligncheck, callcounters, calltiming, integcheck, leakcheck, newhandler,
// observation, pooling, each also with "no" in front) or profile changes its
// features, starting from all off when it comes first and from release
// (pooling alone) otherwise. Call counters, call timing and leak checking
// need observation, which needs the instrumentation library; a feature that
// cannot be had is reported NOT AVAILABLE and is off. Call counters and call
// timing are never available.
//
// In a forked child the manager removes every environment variable whose
// name begins with "Malloc" (a handler registered once per process, which
// allocates nothing).
//
// After construction every query reads fixed data and takes no lock; do not
// use the manager concurrently with the finish hooks. Make the first init
// guard before other threads read the environment: the option variable is
// removed then.
#ifndef KU_MEM_MEM_MANAGER_HPP
#define KU_MEM_MEM_MANAGER_HPP

#include "ku/config.hpp"

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace ku {
namespace mem {

class KU_API manager : private boost::noncopyable {
 public:
  class KU_API feature : private boost::noncopyable {
   public:
    enum type : std::uint32_t {
      alignment_checking,
      call_counters,
      call_timing,
      integrity_checking,
      leak_checking,
      new_handler,
      observation,
      pooling,
    };

    virtual type get_type() const = 0;
    virtual bool enabled() const = 0;
    // "alignment_checking", ... as the enumerators; "" for other values.
    virtual std::string get_name() const = 0;
    virtual ~feature();
  };

  // The manager while the init hooks have made it; otherwise throws
  // ku::app::not_initialized_exception.
  static manager& instance();

  virtual ~manager();

  // Every report line so far, each ended by a newline; the text is kept.
  virtual void write_messages(std::ostream& out) const = 0;
  // The eight feature types in value order.
  virtual std::vector<feature::type> const& list_feature_types() const = 0;
  // The feature of that type; std::out_of_range for a value outside the eight.
  virtual feature const& lookup_feature(feature::type type) const = 0;
};

}  // namespace mem
}  // namespace ku

#endif

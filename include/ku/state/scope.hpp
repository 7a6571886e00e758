// The depth at which a state instance lives.
//
// A process context holds PROCESS instances, each session context its own
// SESSION instances and each thread context its own THREAD instances. A
// larger value is a deeper scope: a key may depend only on keys of its own or
// a shallower scope.
#ifndef KU_STATE_SCOPE_HPP
#define KU_STATE_SCOPE_HPP

#include "ku/config.hpp"

#include <cstdint>
#include <iosfwd>

namespace ku {
namespace state {

enum scope : std::int32_t {
  PROCESS = 0,
  SESSION = 1,
  THREAD = 2,
};

// Writes "PROCESS", "SESSION" or "THREAD"; any other value as "UNKNOWN(<n>)".
KU_API std::ostream& operator<<(std::ostream& out, scope s);

}  // namespace state
}  // namespace ku

#endif

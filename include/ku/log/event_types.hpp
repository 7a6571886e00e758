// Event types of diagnostic records.
//
// Every diagnostic record carries one event type as its "Severity" attribute.
// The types are single bits so that a selection of types is a 32-bit mask;
// the mask with every bit set (kAllEvents) selects every type, including
// records that carry no type at all.
#ifndef KU_LOG_EVENT_TYPES_HPP
#define KU_LOG_EVENT_TYPES_HPP

#include "ku/config.hpp"

#include <iosfwd>

namespace ku {
namespace log {

enum logging_event_types : unsigned int {
  data = 1,
  parameter = 2,
  debug = 4,
  info = 8,
  event = 16,
  scope_entry = 32,
  scope_exit = 64,
  warning = 128,
  error = 256,
  critical = 512,
};

// The selection "all": every bit, also those that name no type.
constexpr unsigned int kAllEvents = 0xFFFFFFFFu;

// Writes the type's one-letter form ("D", "P", "G", "I", "V", ">", "<", "W",
// "E", "C"); a value that is not exactly one type (0, a combination,
// kAllEvents) writes nothing.
KU_API std::ostream& operator<<(std::ostream& os, logging_event_types type);

}  // namespace log
}  // namespace ku

#endif

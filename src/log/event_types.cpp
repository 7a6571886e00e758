/*
 * Streams an event type as one letter by exact match; a value equal to none of the listed types
 * writes nothing.
 */
#include "ku/log/event_types.hpp"

#include <ostream>

namespace ku {
namespace log {

namespace {

char letter_of(unsigned int type) {
  switch (type) {
    case data: return 'D';
    case parameter: return 'P';
    case debug: return 'G';
    case info: return 'I';
    case event: return 'V';
    case scope_entry: return '>';
    case scope_exit: return '<';
    case warning: return 'W';
    case error: return 'E';
    case critical: return 'C';
    default: return '\0';
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, logging_event_types type) {
  // put is unformatted output, so a field width set on the stream does not pad the letter.
  if (char letter = letter_of(type)) os.put(letter);
  return os;
}

}  // namespace log
}  // namespace ku

// The selection and destination grammars.
//
// Selection: event names ("data" ... "critical", "all") and "none", in lists
// separated by "," or simply one after the other; each name ORs its bit into
// the mask, "none" clears it. "info,warning, error" selects 392.
//
// Destination: the items "debug", "file", "file=<name>" and "syslog", laid
// out the same way. Each item acts on the handler the moment it is
// recognised, in the order of the string; a file name runs verbatim up to the
// next "," or the end (inner and trailing blanks included, no quoting).
//
// Both grammars skip ASCII whitespace between tokens and stop at the first
// text they do not accept: the caller learns how much was consumed (trailing
// whitespace after the last accepted item included). Names are matched
// case-sensitively and need no separator after them ("infowarning" reads two
// names, "debugging" reads "debug" and stops).
#ifndef KU_LOG_GRAMMARS_HPP
#define KU_LOG_GRAMMARS_HPP

#include "ku/config.hpp"

#include <boost/optional/optional.hpp>

#include <cstddef>
#include <string>

namespace ku {
namespace log {
namespace detail {

// What the destination grammar calls for each item it recognises.
class destination_handler {
 public:
  virtual void init_debug_sink() = 0;
  virtual void init_file_sink(boost::optional<std::string> name) = 0;
  virtual void init_syslog_sink() = 0;

 protected:
  ~destination_handler() = default;
};

struct parse_outcome {
  std::size_t consumed;  // bytes from the start up to the stopping point
  bool matched;          // the grammar reported success
};

// Parses `text` into `mask`, which the grammar first sets to 0; what it
// accumulated before the stopping point stays in `mask`.
KU_API parse_outcome parse_selection(std::string const& text, unsigned int& mask);

// Parses `text`, calling `handler` for each item as it is recognised. An
// exception from the handler leaves the parse at once.
KU_API parse_outcome parse_destination(std::string const& text, destination_handler& handler);

}  // namespace detail
}  // namespace log
}  // namespace ku

#endif

// The diagnostic record filter and the log line.
//
// A record passes the diagnostic filter when its "zentravox::domain" is the
// diagnostic domain and its event type is in the event mask. The filter reads
// the mask afresh for every record, so a new selection acts at once; only the
// form is fixed when the filter is built: with every type selected the domain
// alone decides, so records without an event type pass as well.
//
// One record becomes one line (the sink adds the line feed):
//   00000042 2027-Jan-05 09:04:03.000250 0x7f12a4bff640 ku::log I message
// line id ("%08u"), local time, thread, channel, event letter, message.
#ifndef KU_LOG_RECORD_FORMAT_HPP
#define KU_LOG_RECORD_FORMAT_HPP

#include "ku/config.hpp"
#include "ku/log/domain_attribute.hpp"

#include <boost/log/core/record_view.hpp>
#include <boost/log/expressions/filter.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

#include <atomic>
#include <string>

namespace ku {
namespace log {

namespace detail {

// The diagnostic filter for the mask's current value. It keeps a reference
// to `mask`: whoever installs it removes the sink before the mask dies.
KU_API boost::log::filter make_diagnostic_filter(std::atomic<unsigned int> const& mask);

// Writes one record as a log line, without the line end. Throws
// boost::log::missing_value, before writing anything, when "LineID",
// "TimeStamp", "ThreadID" or "Channel" is missing or holds another type; a
// missing event type only leaves its letter field empty.
KU_API void format_line(boost::log::record_view const& rec, boost::log::formatting_ostream& out);

}  // namespace detail
}  // namespace log
}  // namespace ku

#endif

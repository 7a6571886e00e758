#include "ku/log/diagnostic_logger.hpp"

#include "log/admin_registry.hpp"
#include "log/fork_gate.hpp"
#include "log/line_numbering.hpp"

#include <boost/log/detail/locks.hpp>
#include <boost/log/keywords/channel.hpp>

#include <utility>

namespace ku {
namespace log {

namespace blog = boost::log;

basic_diagnostic_logger<char>::basic_diagnostic_logger(std::string const& channel)
    : base_type((blog::keywords::channel = channel,
                 keywords::domain = static_cast<char const*>(detail::kDiagnosticDomain))),
      channel_(channel) {
  add_attribute_unlocked("Channel", channel_);
  add_attribute_unlocked("Severity", event_type_);
  detail::bring_up_admin();
}

basic_diagnostic_logger<char>::~basic_diagnostic_logger() = default;

blog::record basic_diagnostic_logger<char>::open_record(logging_event_types type) {
  if (!enabled(type)) return blog::record();
  // The section covers the core's locks only, never the caller's streaming.
  detail::core_section section;
  blog::aux::shared_lock_guard<threading_model> lock(get_threading_model());
  // The thread's level is shared by every severity logger of the process:
  // set it for each record, so none takes what another logger left.
  event_type_.set_value(type);
  detail::deferred_line_id numbered_at_push;
  return open_record_unlocked();
}

void basic_diagnostic_logger<char>::push_record(blog::record&& rec) {
  if (rec) detail::push_in_order(*core(), std::move(rec));
}

void basic_diagnostic_logger<char>::write(logging_event_types type, std::string const& message) {
  blog::record rec = open_record(type);
  if (!rec) return;
  {
    blog::record_ostream stream(rec);
    stream << message;
  }
  push_record(std::move(rec));
}

}  // namespace log
}  // namespace ku

// The diagnostic logger: what other libraries construct, one per channel.
//
//   ku::log::diagnostic_logger lg("net::resolver");
//   KU_LOG(lg, ku::log::info) << "resolved " << host << " in " << ms << " ms";
//
// It is a Boost.Log logger source: the domain feature over
// boost::log::sources::basic_logger, so BOOST_LOG(lg) and
// BOOST_LOG_SEV(lg, ku::log::info) work on it as on Boost.Log's own loggers.
// Its records carry the diagnostic domain, the channel and an event type
// (the "Severity" attribute), so the logging administrator's sinks take them
// when the type is selected (QZ_DIAGNOSTIC_SPEC, see ku/log/admin.hpp).
// Constructing the first logger of the process creates the administrator.
//
// KU_LOG costs one atomic load when the type is not selected: the message
// expression is not evaluated. open_record makes the same test before it
// involves the logging core.
//
// A record opened without an event type (BOOST_LOG, open_record()) has none:
// it is written only while every type is selected, and it never takes the
// level another severity logger left on the thread.
//
// Thread safety: one logger may be used from any number of threads. Do not
// construct the first logger of the process inside a PROCESS-scope creator
// (the process context is locked there and creating the administrator needs
// it): that ends the process with a message saying so instead of hanging.
#ifndef KU_LOG_DIAGNOSTIC_LOGGER_HPP
#define KU_LOG_DIAGNOSTIC_LOGGER_HPP

#include "ku/config.hpp"
#include "ku/log/domain_feature.hpp"
#include "ku/log/event_types.hpp"

#include <boost/log/attributes/constant.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/detail/light_rw_mutex.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sources/basic_logger.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_feature.hpp>
#include <boost/log/sources/threading_models.hpp>

#include <atomic>
#include <string>

namespace ku {
namespace log {

namespace detail {
// The event types some diagnostic sink can accept now (see the logger's
// enabled()); kept by the logging administrators.
extern KU_API std::atomic<unsigned int> diagnostic_gate;
}  // namespace detail

template <class CharT>
class basic_diagnostic_logger;

template <>
class KU_API basic_diagnostic_logger<char>
    : public domain_feature<boost::log::sources::basic_logger<
          char, basic_diagnostic_logger<char>,
          boost::log::sources::multi_thread_model<boost::log::aux::light_rw_mutex>>> {
  using base_type = domain_feature<boost::log::sources::basic_logger<
      char, basic_diagnostic_logger<char>,
      boost::log::sources::multi_thread_model<boost::log::aux::light_rw_mutex>>>;

 public:
  using channel_attribute = boost::log::attributes::constant<std::string>;
  // Reads the event type set for the calling thread when a record is opened.
  using event_type_attribute = boost::log::sources::aux::severity_level<logging_event_types>;

  explicit basic_diagnostic_logger(std::string const& channel);
  ~basic_diagnostic_logger();
  basic_diagnostic_logger(basic_diagnostic_logger const&) = delete;
  basic_diagnostic_logger& operator=(basic_diagnostic_logger const&) = delete;

  // False when no diagnostic sink can take a record of this type now; a
  // record of the type 0 (none) is taken only while every type is selected.
  static bool enabled(logging_event_types type) noexcept {
    unsigned int const gate = detail::diagnostic_gate.load(std::memory_order_relaxed);
    return (gate & type) != 0 || gate == kAllEvents;
  }

  // A record of `type`, open when some sink takes it, else empty.
  boost::log::record open_record(logging_event_types type);
  // A record without an event type.
  boost::log::record open_record() { return open_record(static_cast<logging_event_types>(0)); }
  // Named arguments, as BOOST_LOG_SEV passes them: the event type is
  // boost::log::keywords::severity, none when absent.
  template <class ArgsT>
  boost::log::record open_record(ArgsT const& args) {
    return open_record(static_cast<logging_event_types>(
        args[boost::log::keywords::severity | logging_event_types(0)]));
  }
  // Hands an open record to the sinks.
  void push_record(boost::log::record&& rec);

  // Opens, fills and pushes one record.
  void write(logging_event_types type, std::string const& message);

  std::string const& channel() const noexcept { return channel_.get(); }

 private:
  channel_attribute const channel_;
  event_type_attribute event_type_;
};

using diagnostic_logger = basic_diagnostic_logger<char>;

}  // namespace log
}  // namespace ku

// KU_LOG(logger, type) << ...: writes one record of `type` when a sink takes it.
#define KU_LOG(logger, type)                                      \
  if (!::ku::log::basic_diagnostic_logger<char>::enabled(type)) { \
  } else                                                          \
    BOOST_LOG_SEV(logger, type)

#endif

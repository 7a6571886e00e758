// The diagnostic logger: what other libraries construct, one per channel.
//
//   ku::log::diagnostic_logger lg("net::resolver");
//   KU_LOG(lg, ku::log::info) << "resolved " << host << " in " << ms << " ms";
//
// Its records carry the diagnostic domain, the channel and an event type, so
// the logging administrator's sinks take them when the type is selected
// (QZ_DIAGNOSTIC_SPEC, see ku/log/admin.hpp). Constructing the first logger
// of the process creates the administrator. KU_LOG costs one atomic load when
// the type is not selected: the message expression is not evaluated.
//
// A record opened without an event type has none (it is written only while
// every type is selected); it never takes the level of another logger.
//
// Thread safety: one logger may be used from any number of threads. Do not
// construct the first logger of the process inside a PROCESS-scope creator
// (the process context is locked there and creating the administrator needs
// it): that ends the process with a message saying so instead of hanging.
#ifndef KU_LOG_DIAGNOSTIC_LOGGER_HPP
#define KU_LOG_DIAGNOSTIC_LOGGER_HPP

#include "ku/config.hpp"
#include "ku/log/event_types.hpp"

#include <atomic>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>

namespace ku {
namespace log {

namespace detail {
// The event types some diagnostic sink can accept now (see the logger's
// enabled()); kept by the logging administrators.
extern KU_API std::atomic<unsigned int> diagnostic_gate;
}  // namespace detail

template <class CharT>
class basic_diagnostic_logger;

// One open record: its message is written through stream(), and the logger's
// push_record hands it to the sinks. A record that is not pushed is dropped.
class KU_API diagnostic_record {
 public:
  diagnostic_record() noexcept = default;
  diagnostic_record(diagnostic_record&& other) noexcept
      : record_(std::exchange(other.record_, nullptr)), stream_(std::exchange(other.stream_, nullptr)) {}
  diagnostic_record& operator=(diagnostic_record&& other) noexcept;
  ~diagnostic_record();

  // False when no sink takes the record.
  explicit operator bool() const noexcept { return record_ != nullptr; }
  // The message; for an empty record, a stream that discards what it gets.
  std::ostream& stream();

 private:
  friend class basic_diagnostic_logger<char>;
  void reset() noexcept;

  void* record_ = nullptr;  // the logging library's record
  void* stream_ = nullptr;  // its message stream, attached on first use
};

template <>
class KU_API basic_diagnostic_logger<char> {
 public:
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

  // An open record when some sink takes it, else an empty one.
  diagnostic_record open_record(logging_event_types type);
  // A record without an event type.
  diagnostic_record open_record();
  // Hands an open record to the sinks; `rec` is empty afterwards.
  void push_record(diagnostic_record&& rec);

  // Opens, fills and pushes one record.
  void write(logging_event_types type, std::string const& message);

  std::string const& channel() const noexcept;

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

using diagnostic_logger = basic_diagnostic_logger<char>;

}  // namespace log
}  // namespace ku

// KU_LOG(logger, type) << ...: writes one record of `type` when a sink takes it.
#define KU_LOG(logger, type)                                                              \
  if (!::ku::log::basic_diagnostic_logger<char>::enabled(type)) {                         \
  } else                                                                                  \
    for (::ku::log::diagnostic_record ku_log_record_ = (logger).open_record(type);        \
         ku_log_record_; (logger).push_record(std::move(ku_log_record_)))                  \
    ku_log_record_.stream()

#endif

#include "ku/log/diagnostic_logger.hpp"

#include "log/admin_registry.hpp"
#include "log/domain_feature.hpp"
#include "log/fork_gate.hpp"
#include "log/line_numbering.hpp"

#include <boost/log/attributes/constant.hpp>
#include <boost/log/core.hpp>
#include <boost/log/detail/light_rw_mutex.hpp>
#include <boost/log/keywords/channel.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sources/basic_logger.hpp>
#include <boost/log/sources/features.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_feature.hpp>
#include <boost/log/sources/threading_models.hpp>

#include <ostream>

namespace ku {
namespace log {

namespace blog = boost::log;
namespace sources = boost::log::sources;

using stream_provider = blog::aux::stream_provider<char>;

namespace {

blog::record* record_of(void* p) { return static_cast<blog::record*>(p); }
stream_provider::stream_compound* stream_of(void* p) {
  return static_cast<stream_provider::stream_compound*>(p);
}

}  // namespace

// The logging library's logger behind the facade: the domain feature, the
// event type as Boost.Log's per-thread severity (set by every open_record,
// so a record never takes another logger's level), and the channel.
class basic_diagnostic_logger<char>::impl
    : public sources::basic_composite_logger<
          char, impl, sources::multi_thread_model<blog::aux::light_rw_mutex>,
          sources::features<sources::severity<logging_event_types>, log::domain>> {
  using base_type = sources::basic_composite_logger<
      char, impl, sources::multi_thread_model<blog::aux::light_rw_mutex>,
      sources::features<sources::severity<logging_event_types>, log::domain>>;

 public:
  explicit impl(std::string const& channel)
      : base_type((blog::keywords::channel = channel,
                   keywords::domain = static_cast<char const*>(detail::kDiagnosticDomain),
                   blog::keywords::severity = static_cast<logging_event_types>(0))),
        channel_(channel) {
    add_attribute_unlocked("Channel", blog::attributes::constant<std::string>(channel));
  }

  using base_type::core;

  std::string const channel_;
};

diagnostic_record& diagnostic_record::operator=(diagnostic_record&& other) noexcept {
  if (this != &other) {
    reset();
    record_ = std::exchange(other.record_, nullptr);
    stream_ = std::exchange(other.stream_, nullptr);
  }
  return *this;
}

diagnostic_record::~diagnostic_record() { reset(); }

std::ostream& diagnostic_record::stream() {
  if (!record_) {
    // Text for a record that no sink takes goes nowhere.
    thread_local std::ostream discard(nullptr);
    return discard;
  }
  if (!stream_) stream_ = stream_provider::allocate_compound(*record_of(record_));
  return stream_of(stream_)->stream.stream();
}

void diagnostic_record::reset() noexcept {
  if (stream_) stream_provider::release_compound(stream_of(std::exchange(stream_, nullptr)));
  delete record_of(std::exchange(record_, nullptr));
}

basic_diagnostic_logger<char>::basic_diagnostic_logger(std::string const& channel)
    : impl_(std::make_unique<impl>(channel)) {
  detail::bring_up_admin();
}

basic_diagnostic_logger<char>::~basic_diagnostic_logger() = default;

diagnostic_record basic_diagnostic_logger<char>::open_record(logging_event_types type) {
  diagnostic_record rec;
  if (!enabled(type)) return rec;
  blog::record opened;
  {
    detail::core_section section;
    detail::deferred_line_id numbered_at_push;
    opened = impl_->open_record(blog::keywords::severity = type);
  }
  if (opened) rec.record_ = new blog::record(std::move(opened));
  return rec;
}

diagnostic_record basic_diagnostic_logger<char>::open_record() {
  return open_record(static_cast<logging_event_types>(0));
}

void basic_diagnostic_logger<char>::push_record(diagnostic_record&& rec) {
  if (!rec) return;
  if (rec.stream_) {
    // Detaching writes the stream's pending text into the record.
    stream_provider::release_compound(stream_of(std::exchange(rec.stream_, nullptr)));
  }
  detail::push_in_order(*impl_->core(), std::move(*record_of(rec.record_)));
  rec.reset();
}

void basic_diagnostic_logger<char>::write(logging_event_types type, std::string const& message) {
  diagnostic_record rec = open_record(type);
  if (!rec) return;
  rec.stream() << message;
  push_record(std::move(rec));
}

std::string const& basic_diagnostic_logger<char>::channel() const noexcept { return impl_->channel_; }

}  // namespace log
}  // namespace ku

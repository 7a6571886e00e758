#include "log/record_format.hpp"

#include "ku/log/event_types.hpp"
#include "ku/log/domain_attribute.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/exceptions.hpp>
#include <boost/thread/thread.hpp>

#include <cstdio>
#include <ctime>
#include <locale>
#include <ostream>

namespace ku {
namespace log {

namespace attrs = boost::log::attributes;
using boost::log::attribute_name;
using boost::log::attribute_value_set;

namespace {

// Built once: constructing an attribute_name looks the text up in a global
// repository under a lock.
struct names {
  attribute_name domain{detail::kDomainAttributeName};
  attribute_name severity{"Severity"};
  attribute_name line_id{"LineID"};
  attribute_name time_stamp{"TimeStamp"};
  attribute_name thread_id{"ThreadID"};
  attribute_name channel{"Channel"};
  attribute_name message{"Message"};
};

names const& attribute_names() {
  static names const all;
  return all;
}

bool domain_matches(attribute_value_set const& values, attribute_name const& name,
                    std::string const& domain) {
  auto found = values.find(name);
  if (found == values.end()) return false;
  auto value = found->second.extract<std::string>();
  return value && *value == domain;
}

struct domain_test {
  std::string domain;
  attribute_name name = attribute_names().domain;

  bool operator()(attribute_value_set const& values) const {
    return domain_matches(values, name, domain);
  }
};

// Domain test first: the many records of other loggers fail after one look-up.
struct domain_and_event_test {
  std::string domain;
  std::atomic<unsigned int> const* mask;
  attribute_name domain_name = attribute_names().domain;
  attribute_name severity_name = attribute_names().severity;

  bool operator()(attribute_value_set const& values) const {
    if (!domain_matches(values, domain_name, domain)) return false;
    auto found = values.find(severity_name);
    if (found == values.end()) return false;
    auto type = found->second.extract<logging_event_types>();
    return type && (static_cast<unsigned int>(*type) & mask->load(std::memory_order_relaxed)) != 0;
  }
};

[[noreturn]] void missing_field() {
  throw boost::log::missing_value("Requested attribute value not found");
}

template <class T>
T const& required(boost::log::record_view const& rec, attribute_name const& name) {
  auto found = rec.attribute_values().find(name);
  if (found == rec.attribute_values().end()) missing_field();
  auto value = found->second.extract<T>();
  if (!value) missing_field();
  return *value;
}

char* put_digits(char* out, unsigned long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// "%b" as the stream's locale writes it; the classic locale needs no facet call.
void put_month(std::ostream& os, int month) {
  static char const* const kClassic[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::locale const loc = os.getloc();
  if (loc == std::locale::classic()) {
    os.write(kClassic[month - 1], 3);
    return;
  }
  std::tm tm{};
  tm.tm_mon = month - 1;
  std::use_facet<std::time_put<char>>(loc).put(std::ostreambuf_iterator<char>(os), os, ' ',
                                               &tm, 'b');
}

// "%Y-%b-%d %H:%M:%S.%f"
void put_time(std::ostream& os, boost::posix_time::ptime const& when) {
  if (when.is_special()) {
    os << boost::posix_time::to_simple_string(when);
    return;
  }
  auto const ymd = when.date().year_month_day();
  auto const tod = when.time_of_day();
  char buf[32];
  os.write(buf, put_digits(buf, static_cast<unsigned long>(ymd.year), 4) - buf);
  os.put('-');
  put_month(os, ymd.month.as_number());
  char* p = buf;
  *p++ = '-';
  p = put_digits(p, ymd.day, 2);
  *p++ = ' ';
  p = put_digits(p, static_cast<unsigned long>(tod.hours()), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<unsigned long>(tod.minutes()), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<unsigned long>(tod.seconds()), 2);
  *p++ = '.';
  long long const micros = tod.fractional_seconds() * 1000000LL /
                           boost::posix_time::time_duration::ticks_per_second();
  p = put_digits(p, static_cast<unsigned long>(micros), 6);
  os.write(buf, p - buf);
}

// A thread's identifier as a stream writes the address of its record
// (pthread_t is that address on glibc); 0 stands for the empty identifier.
// Records from a core whose "ThreadID" was registered by someone else carry
// Boost.Log's own id type; it names the same thread.
unsigned long thread_field(boost::log::record_view const& rec, attribute_name const& name) {
  auto found = rec.attribute_values().find(name);
  if (found == rec.attribute_values().end()) missing_field();
  if (auto id = found->second.extract<boost::thread::id>()) {
    // The hash of a thread id is its pthread_t.
    return *id == boost::thread::id() ? 0 : static_cast<unsigned long>(hash_value(*id));
  }
  if (auto log_id = found->second.extract<attrs::current_thread_id::value_type>())
    return static_cast<unsigned long>(log_id->native_id());
  missing_field();
}

void put_thread(std::ostream& os, unsigned long native) {
  if (native == 0)
    os << "{Not-any-thread}";
  else
    os << reinterpret_cast<void const*>(native);
}

}  // namespace

template <>
boost::log::filter domain_tag_filter<char>(std::string const& domain) {
  return boost::log::filter(domain_test{domain});
}

namespace detail {

boost::log::filter make_diagnostic_filter(std::atomic<unsigned int> const& mask) {
  if (mask.load(std::memory_order_acquire) == kAllEvents)
    return boost::log::filter(domain_test{kDiagnosticDomain});
  return boost::log::filter(domain_and_event_test{kDiagnosticDomain, &mask});
}

void format_line(boost::log::record_view const& rec, boost::log::formatting_ostream& out) {
  names const& n = attribute_names();
  // Every field is checked before anything is written: a record that cannot
  // be formatted leaves no half line behind.
  unsigned int const line_id = required<unsigned int>(rec, n.line_id);
  auto const& when = required<boost::posix_time::ptime>(rec, n.time_stamp);
  auto const& channel = required<std::string>(rec, n.channel);
  unsigned long const thread = thread_field(rec, n.thread_id);

  std::ostream& os = out.stream();
  char buf[32];
  int const len = std::snprintf(buf, sizeof buf, "%08u ", line_id);
  os.write(buf, len);
  put_time(os, when);
  os.put(' ');
  put_thread(os, thread);
  os.put(' ');
  os.write(channel.data(), static_cast<std::streamsize>(channel.size()));
  os.put(' ');
  // With every type selected a record without an event type passes the
  // filter: its letter field stays empty rather than losing the record.
  auto severity = rec.attribute_values().find(n.severity);
  if (severity != rec.attribute_values().end()) {
    if (auto type = severity->second.extract<logging_event_types>()) os << *type;
  }
  os.put(' ');
  auto found = rec.attribute_values().find(n.message);
  if (found != rec.attribute_values().end()) {
    if (auto text = found->second.extract<std::string>())
      os.write(text->data(), static_cast<std::streamsize>(text->size()));
  }
}

}  // namespace detail
}  // namespace log
}  // namespace ku

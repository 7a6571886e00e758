#include "log/record_format.hpp"

#include "ku/log/domain_attribute.hpp"
#include "ku/log/event_types.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/exceptions.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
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

// "%08u": at least eight digits.
char* put_line_id(char* out, unsigned int id) {
  int width = 8;
  for (unsigned long limit = 100000000; id >= limit && width < 10; limit *= 10) ++width;
  return put_digits(out, id, width);
}

// The fields of a line before the channel, gathered in a buffer and written
// to the stream in one piece; what the stream's locale decides (a month
// name, a pointer outside the classic locale) is written by the stream
// itself, after what the buffer holds so far.
class line_start {
 public:
  explicit line_start(std::ostream& os)
      : os_(os), classic_(os.getloc() == std::locale::classic()) {}
  line_start(line_start const&) = delete;
  line_start& operator=(line_start const&) = delete;

  void put(char c) { *p_++ = c; }
  void put_id(unsigned int id) { p_ = put_line_id(p_, id); }

  // "%Y-%b-%d %H:%M:%S.%f"
  void put_time(boost::posix_time::ptime const& when) {
    if (when.is_special()) {
      write_out();
      os_ << boost::posix_time::to_simple_string(when);
      return;
    }
    auto const ymd = when.date().year_month_day();
    auto const tod = when.time_of_day();
    p_ = put_digits(p_, static_cast<unsigned long>(ymd.year), 4);
    put('-');
    put_month(ymd.month.as_number());
    put('-');
    p_ = put_digits(p_, ymd.day, 2);
    put(' ');
    p_ = put_digits(p_, static_cast<unsigned long>(tod.hours()), 2);
    put(':');
    p_ = put_digits(p_, static_cast<unsigned long>(tod.minutes()), 2);
    put(':');
    p_ = put_digits(p_, static_cast<unsigned long>(tod.seconds()), 2);
    put('.');
    long long const micros =
        tod.fractional_seconds() * 1000000LL / boost::posix_time::time_duration::ticks_per_second();
    p_ = put_digits(p_, static_cast<unsigned long>(micros), 6);
  }

  // A thread's identifier as a stream writes the address of its record
  // (pthread_t is that address on glibc); 0 stands for the empty identifier.
  void put_thread(unsigned long native) {
    static char const no_thread_text[] = "{Not-any-thread}";
    if (native == 0) {
      p_ = std::copy(no_thread_text, no_thread_text + sizeof no_thread_text - 1, p_);
    } else if (classic_) {
      // What the classic locale's num_put writes for a pointer: 0x, then hex.
      put('0');
      put('x');
      char digits[16];
      int n = 0;
      for (; native != 0; native >>= 4) digits[n++] = "0123456789abcdef"[native & 0xF];
      while (n > 0) put(digits[--n]);
    } else {
      write_out();
      os_ << reinterpret_cast<void const*>(native);
    }
  }

  void write_out() {
    os_.write(buf_, p_ - buf_);
    p_ = buf_;
  }

 private:
  // "%b" as the stream's locale writes it.
  void put_month(int month) {
    static char const* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (classic_) {
      p_ = std::copy(month_names[month - 1], month_names[month - 1] + 3, p_);
      return;
    }
    write_out();
    std::tm tm{};
    tm.tm_mon = month - 1;
    std::use_facet<std::time_put<char>>(os_.getloc())
        .put(std::ostreambuf_iterator<char>(os_), os_, ' ', &tm, 'b');
  }

  std::ostream& os_;
  bool const classic_;
  char buf_[96];  // an id, a time and a thread: under 70 bytes
  char* p_ = buf_;
};

// The thread of a record, as its pthread_t; 0 stands for the empty
// identifier. Records from a core whose "ThreadID" was registered by someone else carry
// Boost.Log's own id type; it names the same thread.
unsigned long thread_field(boost::log::record_view const& rec, attribute_name const& name) {
  auto found = rec.attribute_values().find(name);
  if (found == rec.attribute_values().end()) missing_field();
  if (auto id = found->second.extract<boost::thread::id>()) {
    // The hash of a thread id is its pthread_t.
    return *id == boost::thread::id() ? 0 : hash_value(*id);
  }
  if (auto log_id = found->second.extract<attrs::current_thread_id::value_type>())
    return log_id->native_id();
  missing_field();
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
  line_start start(os);
  start.put_id(line_id);
  start.put(' ');
  start.put_time(when);
  start.put(' ');
  start.put_thread(thread);
  start.put(' ');
  start.write_out();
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

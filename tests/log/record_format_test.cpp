// The diagnostic filter, the event letters and the log line.
#include "log/record_format.hpp"

#include "ku/log/domain_attribute.hpp"
#include "ku/log/event_types.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/function.hpp>
#include <boost/log/core.hpp>
#include <boost/log/exceptions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <locale>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace blog = boost::log;
using ku::log::logging_event_types;

std::string letter(unsigned int type) {
  std::ostringstream os;
  os << static_cast<logging_event_types>(type);
  return os.str();
}

TEST(EventLetters, EachTypeHasItsLetterAndNothingElseWrites) {
  struct row {
    unsigned int type;
    char const* text;
  };
  for (row r : {row{1, "D"}, row{2, "P"}, row{4, "G"}, row{8, "I"}, row{16, "V"}, row{32, ">"},
                row{64, "<"}, row{128, "W"}, row{256, "E"}, row{512, "C"}, row{0, ""}, row{3, ""},
                row{1024, ""}, row{0xFFFFFFFFu, ""}})
    EXPECT_EQ(letter(r.type), r.text) << r.type;
}

// Attribute sets as a diagnostic logger, another library's logger, or a
// broken one would give them.
blog::attribute_set record_attributes(char const* domain, bool with_severity,
                                      unsigned int severity = 0) {
  blog::attribute_set attrs;
  if (domain) attrs["zentravox::domain"] = blog::attributes::constant<std::string>(domain);
  if (with_severity)
    attrs["Severity"] =
        blog::attributes::constant<logging_event_types>(static_cast<logging_event_types>(severity));
  attrs["Channel"] = blog::attributes::constant<std::string>("chan");
  return attrs;
}

bool passes(blog::filter const& f, blog::attribute_set const& attrs) {
  blog::attribute_set const none;
  return f(blog::attribute_value_set(attrs, none, none));
}

TEST(DiagnosticFilter, BitTestFormReadsTheLiveMask) {
  std::atomic<unsigned int> mask{136};  // info and warning
  auto const f = ku::log::detail::make_diagnostic_filter(mask);
  EXPECT_TRUE(passes(f, record_attributes("ku::log::diagnostic", true, ku::log::info)));
  EXPECT_TRUE(passes(f, record_attributes("ku::log::diagnostic", true, ku::log::warning)));
  EXPECT_FALSE(passes(f, record_attributes("ku::log::diagnostic", true, ku::log::debug)));
  EXPECT_FALSE(passes(f, record_attributes("ku::log::diagnostic", false)));
  EXPECT_FALSE(passes(f, record_attributes("ku::log::diagnostic", true, 0)));
  // Another domain, no domain, or a domain of another type never passes.
  EXPECT_FALSE(passes(f, record_attributes("ku::log", true, ku::log::info)));
  EXPECT_FALSE(passes(f, record_attributes(nullptr, true, ku::log::info)));
  blog::attribute_set wrong_type = record_attributes(nullptr, true, ku::log::info);
  wrong_type["zentravox::domain"] = blog::attributes::constant<int>(7);
  EXPECT_FALSE(passes(f, wrong_type));
  // A severity of another type fails quietly.
  blog::attribute_set foreign = record_attributes("ku::log::diagnostic", false);
  foreign["Severity"] = blog::attributes::constant<int>(8);
  EXPECT_FALSE(passes(f, foreign));

  mask = ku::log::debug;  // no rebuild needed
  EXPECT_TRUE(passes(f, record_attributes("ku::log::diagnostic", true, ku::log::debug)));
  EXPECT_FALSE(passes(f, record_attributes("ku::log::diagnostic", true, ku::log::info)));
  mask = 0;
  for (unsigned int bit = 1; bit != 0; bit <<= 1)
    EXPECT_FALSE(passes(f, record_attributes("ku::log::diagnostic", true, bit))) << bit;
}

TEST(DiagnosticFilter, EverythingSelectedLetsTheDomainAloneDecide) {
  std::atomic<unsigned int> mask{ku::log::kAllEvents};
  auto const f = ku::log::detail::make_diagnostic_filter(mask);
  EXPECT_TRUE(passes(f, record_attributes("ku::log::diagnostic", true, 0)));
  EXPECT_TRUE(passes(f, record_attributes("ku::log::diagnostic", false)));
  EXPECT_TRUE(passes(f, record_attributes("ku::log::diagnostic", true, ku::log::data)));
  EXPECT_FALSE(passes(f, record_attributes("ku::log", true, ku::log::info)));
  // The form was chosen when the filter was built.
  mask = 0;
  EXPECT_TRUE(passes(f, record_attributes("ku::log::diagnostic", true, ku::log::data)));
}

TEST(DomainTagFilter, MatchesItsOwnDomainOnly) {
  auto const f = ku::log::domain_tag_filter("ku::log");
  EXPECT_TRUE(passes(f, record_attributes("ku::log", false)));
  EXPECT_FALSE(passes(f, record_attributes("ku::log::diagnostic", false)));
  EXPECT_FALSE(passes(f, record_attributes(nullptr, false)));
  EXPECT_TRUE(passes(ku::log::domain_tag_filter(std::string()), record_attributes("", false)));
}

// Keeps every record it is given, to be formatted by the test.
class capture_backend : public blog::sinks::basic_sink_backend<blog::sinks::concurrent_feeding> {
 public:
  std::vector<blog::record_view> records;
  void consume(blog::record_view const& rec) { records.push_back(rec); }
};

class LineFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = boost::make_shared<blog::sinks::unlocked_sink<capture_backend>>();
    blog::core::get()->add_sink(sink_);
  }
  void TearDown() override { blog::core::get()->remove_sink(sink_); }

  // Opens a record with these attributes, gives it a message and returns its
  // formatted line.
  std::string line_of(blog::attribute_set const& attrs, std::string const& message,
                      std::locale const& loc = std::locale::classic()) {
    blog::record rec = blog::core::get()->open_record(attrs);
    EXPECT_TRUE(rec);
    {
      blog::record_ostream strm(rec);
      strm << message;
    }
    blog::core::get()->push_record(std::move(rec));
    blog::record_view const view = sink_->locked_backend()->records.back();
    std::string text;
    blog::formatting_ostream out(text);
    out.imbue(loc);
    ku::log::detail::format_line(view, out);
    out.flush();
    return text;
  }

  static blog::attribute_set full(unsigned int severity = ku::log::info) {
    blog::attribute_set attrs = record_attributes("ku::log::diagnostic", true, severity);
    attrs["LineID"] = blog::attributes::constant<unsigned int>(42);
    attrs["TimeStamp"] =
        blog::attributes::constant<boost::posix_time::ptime>(boost::posix_time::ptime(
            boost::gregorian::date(2027, 1, 5),
            boost::posix_time::time_duration(9, 4, 3) + boost::posix_time::microseconds(250)));
    attrs["ThreadID"] = blog::attributes::make_function(&boost::this_thread::get_id);
    return attrs;
  }

  static std::string this_thread_text() {
    std::ostringstream os;
    os << reinterpret_cast<void const*>(pthread_self());
    return os.str();
  }

  boost::shared_ptr<blog::sinks::unlocked_sink<capture_backend>> sink_;
};

TEST_F(LineFormat, FieldsInOrderWithOneBlankBetween) {
  EXPECT_EQ(line_of(full(), "hello  world"),
            "00000042 2027-Jan-05 09:04:03.000250 " + this_thread_text() + " chan I hello  world");
}

TEST_F(LineFormat, ThreadFieldIsTheLoggingThreadAsAPointer) {
  std::string line, expected;
  std::thread worker([&] {
    line = line_of(full(), "m");
    expected = this_thread_text();
  });
  worker.join();
  EXPECT_NE(expected, this_thread_text());
  EXPECT_EQ(line, "00000042 2027-Jan-05 09:04:03.000250 " + expected + " chan I m");

  // Boost.Log's own thread id type names the same thread.
  blog::attribute_set attrs = full();
  attrs["ThreadID"] = blog::attributes::current_thread_id();
  EXPECT_EQ(line_of(attrs, "m"),
            "00000042 2027-Jan-05 09:04:03.000250 " + this_thread_text() + " chan I m");

  attrs["ThreadID"] = blog::attributes::constant<boost::thread::id>(boost::thread::id());
  EXPECT_EQ(line_of(attrs, "m"), "00000042 2027-Jan-05 09:04:03.000250 {Not-any-thread} chan I m");
}

TEST_F(LineFormat, NumbersWiderThanEightDigitsAndEveryMonth) {
  blog::attribute_set attrs = full(ku::log::scope_exit);
  attrs["LineID"] = blog::attributes::constant<unsigned int>(4000000000u);
  attrs["TimeStamp"] =
      blog::attributes::constant<boost::posix_time::ptime>(boost::posix_time::ptime(
          boost::gregorian::date(2027, 12, 31),
          boost::posix_time::time_duration(23, 59, 59) + boost::posix_time::microseconds(999999)));
  EXPECT_EQ(line_of(attrs, ""),
            "4000000000 2027-Dec-31 23:59:59.999999 " + this_thread_text() + " chan < ");
  char const* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 1; m <= 12; ++m) {
    attrs["TimeStamp"] = blog::attributes::constant<boost::posix_time::ptime>(
        boost::posix_time::ptime(boost::gregorian::date(2027, m, 1)));
    EXPECT_NE(line_of(attrs, "").find(std::string("2027-") + months[m - 1] + "-01 00:00:00.000000"),
              std::string::npos);
  }
}

TEST_F(LineFormat, MonthNameComesFromTheStreamLocale) {
  // A locale whose time facet writes its own month names.
  struct shouting_time_put : std::time_put<char> {
    iter_type do_put(iter_type out, std::ios_base&, char, std::tm const* t, char,
                     char) const override {
      std::string const name = "MONTH" + std::to_string(t->tm_mon + 1);
      return std::copy(name.begin(), name.end(), out);
    }
  };
  std::locale const loc(std::locale::classic(), new shouting_time_put);
  EXPECT_NE(line_of(full(), "m", loc).find("2027-MONTH1-05 "), std::string::npos);
}

TEST_F(LineFormat, ThreadFieldIsWrittenAsTheStreamLocaleWritesAPointer) {
  struct grouping : std::numpunct<char> {
    char do_thousands_sep() const override { return '\''; }
    std::string do_grouping() const override { return "\2"; }
  };
  std::locale const loc(std::locale::classic(), new grouping);
  std::ostringstream expected;
  expected.imbue(loc);
  expected << reinterpret_cast<void const*>(pthread_self());
  ASSERT_NE(expected.str(), this_thread_text());  // the locale changes the text
  EXPECT_NE(line_of(full(), "m", loc).find(" " + expected.str() + " chan I m"), std::string::npos);
}

TEST_F(LineFormat, TypeWithoutLetterLeavesTheFieldEmpty) {
  std::string const prefix = "00000042 2027-Jan-05 09:04:03.000250 " + this_thread_text();
  EXPECT_EQ(line_of(full(0), "m"), prefix + " chan  m");
  EXPECT_EQ(line_of(full(ku::log::info | ku::log::warning), "m"), prefix + " chan  m");
  blog::attribute_set attrs = full();
  attrs.erase("Severity");
  EXPECT_EQ(line_of(attrs, "m"), prefix + " chan  m");
}

TEST_F(LineFormat, MissingOrMistypedFieldFailsWithoutWritingHalfALine) {
  for (char const* name : {"LineID", "TimeStamp", "ThreadID", "Channel"}) {
    blog::attribute_set attrs = full();
    attrs.erase(name);
    blog::attribute_set mistyped = full();
    mistyped[name] = blog::attributes::constant<double>(1.5);
    for (auto const* set : {&attrs, &mistyped}) {
      blog::record rec = blog::core::get()->open_record(*set);
      ASSERT_TRUE(rec);
      blog::core::get()->push_record(std::move(rec));
      std::string text;
      blog::formatting_ostream out(text);
      try {
        ku::log::detail::format_line(sink_->locked_backend()->records.back(), out);
        ADD_FAILURE() << name << " missing yet formatted";
      } catch (blog::missing_value const& e) {
        EXPECT_STREQ(e.what(), "Requested attribute value not found") << name;
      }
      out.flush();
      EXPECT_EQ(text, "") << name;
    }
  }
}

}  // namespace

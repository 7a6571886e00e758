// Diagnostic loggers writing into real files: channels, selection changes,
// many threads, fork and exit.
#include "ku/log/diagnostic_logger.hpp"

#include "ku/log/admin.hpp"
#include "ku/log/domain_attribute.hpp"
#include "ku/log/domain_feature.hpp"
#include "ku/state/contexts.hpp"
#include "log_test_support.hpp"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/detail/light_rw_mutex.hpp>
#include <boost/log/sources/basic_logger.hpp>
#include <boost/log/sources/features.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/sources/threading_models.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ku_test::lines_of;
using ku_test::run_child;
using ku_test::scratch_dir;
using ku_test::tail_of;

namespace src = boost::log::sources;

// Another family of records: Boost.Log's composite logger with the domain
// feature alone.
class domain_logger
    : public src::basic_composite_logger<char, domain_logger,
                                         src::multi_thread_model<boost::log::aux::light_rw_mutex>,
                                         src::features<ku::log::domain>> {
  BOOST_LOG_FORWARD_LOGGER_MEMBERS_TEMPLATE(domain_logger)
};

class DiagnosticLogger : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QZ_DIAGNOSTIC_SPEC");
    admin_ = std::make_unique<ku::log::admin>();
  }
  // Writes out the file sinks and returns the file's lines.
  std::vector<std::string> finish() {
    admin_->set_destination("");
    return lines_of(file_);
  }

  std::unique_ptr<ku::log::admin> admin_;
  scratch_dir dir_;
  std::string const file_ = dir_.file("diag.log");
};

TEST_F(DiagnosticLogger, TwoChannelsShareOneFile) {
  admin_->set_specification("info,error");
  admin_->set_destination("file=" + file_);
  ku::log::diagnostic_logger net("net"), disk("disk::io");
  EXPECT_EQ(net.channel(), "net");
  KU_LOG(net, ku::log::info) << "up " << 3;
  KU_LOG(disk, ku::log::error) << "full";
  KU_LOG(net, ku::log::debug) << "not selected";
  auto const lines = finish();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(tail_of(lines[2]), "net I up 3");
  EXPECT_EQ(tail_of(lines[3]), "disk::io E full");
}

TEST_F(DiagnosticLogger, WideningTheSelectionActsOnTheNextRecord) {
  admin_->set_specification("info");
  admin_->set_destination("file=" + file_);
  ku::log::diagnostic_logger lg("widen");
  int evaluated = 0;
  KU_LOG(lg, ku::log::debug) << "before " << ++evaluated;
  EXPECT_EQ(evaluated, 0);  // the message is not even built
  admin_->set_specification("info debug");
  KU_LOG(lg, ku::log::debug) << "after " << ++evaluated;
  auto const lines = finish();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(tail_of(lines.back()), "widen G after 1");
}

TEST_F(DiagnosticLogger, RecordWithoutTypeNeverTakesAnotherLoggersLevel) {
  admin_->set_specification("info");
  admin_->set_destination("file=" + file_);
  ku::log::diagnostic_logger lg("untyped");
  // Another library's severity logger on this thread leaves its level behind.
  boost::log::sources::severity_logger<int> other;
  BOOST_LOG_SEV(other, 8) << "foreign";
  EXPECT_FALSE(lg.open_record());
  admin_->set_specification("all");
  lg.push_record(lg.open_record());  // no message: an empty field
  auto rec = lg.open_record();
  ASSERT_TRUE(rec);
  boost::log::record_ostream(rec) << "no type";
  lg.push_record(std::move(rec));
  auto const lines = finish();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(tail_of(lines[lines.size() - 2]), "untyped  ");
  EXPECT_EQ(tail_of(lines.back()), "untyped  no type");
}

TEST_F(DiagnosticLogger, RecordDroppedUnpushedWritesNothing) {
  admin_->set_specification("info");
  admin_->set_destination("file=" + file_);
  ku::log::diagnostic_logger lg("drop");
  {
    auto rec = lg.open_record(ku::log::info);
    ASSERT_TRUE(rec);
    boost::log::record_ostream(rec) << "never pushed";
  }
  boost::log::record empty = lg.open_record(ku::log::debug);
  ASSERT_FALSE(empty);
  lg.push_record(std::move(empty));
  lg.write(ku::log::info, "pushed");
  auto const lines = finish();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(tail_of(lines[2]), "drop I pushed");
}

// The logger is a Boost.Log source: Boost.Log's own macros write through it,
// with its channel, its domain and the event type of BOOST_LOG_SEV.
TEST_F(DiagnosticLogger, BoostLogMacrosWriteThroughTheLogger) {
  admin_->set_specification("all");
  admin_->set_destination("file=" + file_);
  ku::log::diagnostic_logger lg("macros");
  BOOST_LOG(lg) << "plain " << 1;
  BOOST_LOG_SEV(lg, ku::log::warning) << "typed " << 2;
  domain_logger other(ku::log::keywords::domain = "other");
  BOOST_LOG(other) << "another family";
  admin_->set_specification("info");
  BOOST_LOG(lg) << "untyped, not selected";
  BOOST_LOG_SEV(lg, ku::log::debug) << "not selected";
  BOOST_LOG_SEV(lg, ku::log::info) << "selected";
  auto const lines = finish();
  ASSERT_EQ(lines.size(), 7u);  // with the administrator's four own lines
  EXPECT_EQ(tail_of(lines[2]), "macros  plain 1");
  EXPECT_EQ(tail_of(lines[3]), "macros W typed 2");
  EXPECT_EQ(tail_of(lines[4]), "ku::log I Diagnostic logging specification: info");
  EXPECT_EQ(tail_of(lines[6]), "macros I selected");
}

// Sinks of one's own, filtered by domain, each see their own family only.
TEST_F(DiagnosticLogger, DomainTagFilterSinkSeesOnlyItsDomain) {
  admin_->set_specification("info");
  auto diagnostic = ku_test::make_capture_sink();
  auto others = ku_test::make_capture_sink();
  diagnostic->set_filter(ku::log::domain_tag_filter("ku::log::diagnostic"));
  others->set_filter(ku::log::domain_tag_filter<char>(std::string("other")));
  auto core = admin_->core();
  core->add_sink(diagnostic);
  core->add_sink(others);
  ku::log::diagnostic_logger lg("mine");
  domain_logger other(ku::log::keywords::domain = "other");
  KU_LOG(lg, ku::log::info) << "diagnostic";
  BOOST_LOG(other) << "other";
  core->remove_sink(diagnostic);
  core->remove_sink(others);
  EXPECT_EQ(diagnostic->locked_backend()->records(), std::vector<std::string>{"I|diagnostic"});
  EXPECT_EQ(others->locked_backend()->records(), std::vector<std::string>{"|other"});
}

// The domain feature over a plain Boost.Log logger: an empty domain adds no
// attribute, so the diagnostic filter never takes such records.
TEST(DomainFeature, EmptyDomainAddsNoDomainAttribute) {
  domain_logger with(ku::log::keywords::domain = "ku::log::diagnostic");
  domain_logger without(ku::log::keywords::domain = "");
  EXPECT_EQ(with.get_attributes().count("zentravox::domain"), 1u);
  EXPECT_EQ(without.get_attributes().count("zentravox::domain"), 0u);
}

// Many threads write; after the sinks are written out the file holds
// exactly the accepted records, each thread's in the order it wrote them,
// and line ids that ascend through the whole file.
class DiagnosticLoggerThreads : public DiagnosticLogger,
                                public ::testing::WithParamInterface<int> {};

TEST_P(DiagnosticLoggerThreads, FileHoldsEveryAcceptedRecord) {
  int const threads = GetParam();
  constexpr int total_records = 100000;
  admin_->set_specification("info");
  admin_->set_destination("file=" + file_);
  ku::log::diagnostic_logger lg("load");
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < total_records / threads; ++i) {
        KU_LOG(lg, ku::log::info) << t << ' ' << i;
        KU_LOG(lg, ku::log::debug) << "refused";
      }
    });
  }
  for (auto& w : workers) w.join();
  auto const lines = finish();
  ASSERT_EQ(lines.size(), 2u + total_records / threads * threads);
  std::map<int, int> next;  // thread -> next index
  unsigned long last_id = 0;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    unsigned long const id = ku_test::line_id_of(lines[n]);
    ASSERT_GT(id, last_id) << "line " << n;
    last_id = id;
    if (n < 2) continue;  // the administrator's own lines
    std::string const tail = tail_of(lines[n]);
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(tail.c_str(), "load I %d %d", &t, &i), 2) << tail;
    ASSERT_EQ(i, next[t]++) << "thread " << t;
  }
}

// Eight threads feed two files while the administrator writes its own
// records from a ninth: in each file the ids strictly ascend, and both files
// hold the same records under the same ids.
TEST_F(DiagnosticLogger, EveryFilesLineIdsAscendUnderLoad) {
  std::string const second = dir_.file("second.log");
  admin_->set_specification("info");
  admin_->set_destination("file=" + file_ + ",file=" + second);
  ku::log::diagnostic_logger lg("order");
  std::atomic<bool> writing{true};
  std::thread reconfigure([&] {
    while (writing) admin_->set_specification("info");
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        auto rec = lg.open_record(ku::log::info);
        boost::log::record_ostream(rec) << t << ' ' << i;
        std::this_thread::yield();  // let others open and push meanwhile
        lg.push_record(std::move(rec));
      }
    });
  }
  for (auto& w : workers) w.join();
  writing = false;
  reconfigure.join();
  auto const first_lines = finish();
  auto const second_lines = lines_of(second);
  ASSERT_GE(first_lines.size(), 8u * 5000);
  for (auto const* lines : {&first_lines, &second_lines}) {
    unsigned long last_id = 0;
    for (std::size_t n = 0; n < lines->size(); ++n) {
      unsigned long const id = ku_test::line_id_of((*lines)[n]);
      ASSERT_GT(id, last_id) << "line " << n << ": " << (*lines)[n];
      last_id = id;
    }
  }
  // The second file began one "Now logging to file" record later.
  ASSERT_EQ(second_lines.size() + 1, first_lines.size());
  for (std::size_t n = 0; n < second_lines.size(); ++n)
    ASSERT_EQ(second_lines[n], first_lines[n + 1]);
}

INSTANTIATE_TEST_SUITE_P(OneFourEight, DiagnosticLoggerThreads, ::testing::Values(1, 4, 8));

TEST_F(DiagnosticLogger, ForkedChildLogsAndEndsWithoutHanging) {
  admin_->set_specification("info");
  admin_->set_destination("file=" + file_);
  ku::log::diagnostic_logger lg("parent");
  lg.write(ku::log::info, "before fork");
  // An idle sink thread at fork: what a busy one holds would look leaked in
  // the child, which has no such thread.
  admin_->core()->flush();
  for (bool quick : {false, true}) {
    auto const result = run_child(
        [&] {
          ku::log::diagnostic_logger child("child");
          for (int i = 0; i < 1000; ++i) KU_LOG(lg, ku::log::info) << "from child";
          child.write(ku::log::info, "from child");
          if (quick) _exit(0);
        },
        std::chrono::seconds(30));
    EXPECT_EQ(result.status, 0) << (quick ? "_exit" : "exit") << result.err_text;
  }
  lg.write(ku::log::info, "after fork");
  auto const lines = finish();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(tail_of(lines[2]), "parent I before fork");
  EXPECT_EQ(tail_of(lines[3]), "parent I after fork");
}

TEST_F(DiagnosticLogger, ForkedChildWritesAfterSettingItsOwnDestination) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child of a threaded process";
#endif
  admin_->set_specification("info");
  admin_->set_destination("file=" + file_);
  std::string const child_file = dir_.file("child.log");
  admin_->core()->flush();
  auto const result = run_child([&] {
    admin_->set_destination("file=" + child_file);
    ku::log::diagnostic_logger lg("child");
    for (int i = 0; i < 100; ++i) lg.write(ku::log::info, "mine");
  });
  EXPECT_EQ(result.status, 0) << result.err_text;
  EXPECT_EQ(lines_of(child_file).size(), 102u);  // written out at exit
  EXPECT_EQ(finish().size(), 2u);
}

TEST(DiagnosticLoggerExit, NormalExitWritesOutEverythingQueued) {
  scratch_dir dir;
  std::string const file = dir.file("exit.log");
  constexpr int record_count = 20000;
  auto const result = run_child([&] {
    ::unsetenv("QZ_DIAGNOSTIC_SPEC");
    // Never destroyed, like the administrator the process context keeps.
    static ku::log::admin* const a = new ku::log::admin;
    a->set_specification("info");
    a->set_destination("file=" + file);
    ku::log::diagnostic_logger lg("exit");
    for (int i = 0; i < record_count; ++i) KU_LOG(lg, ku::log::info) << i;
  });
  ASSERT_EQ(result.status, 0) << result.err_text;
  auto const lines = lines_of(file);
  ASSERT_EQ(lines.size(), record_count + 2u);
  EXPECT_EQ(tail_of(lines.back()), "exit I " + std::to_string(record_count - 1));
}

// Lines gathered for one write never wait while the sink's thread sleeps:
// with no flush, no exit and no new destination the file fills up by
// itself, and a process killed then loses nothing.
TEST(DiagnosticLoggerIdle, RecordsReachTheFileWithoutAFlushAndSurviveAKill) {
  scratch_dir dir;
  std::string const file = dir.file("idle.log");
  constexpr int thread_count = 4, per_thread = 5000;
  constexpr std::size_t line_count = thread_count * per_thread + 2;
  auto const result = run_child([&] {
    ::unsetenv("QZ_DIAGNOSTIC_SPEC");
    static ku::log::admin* const a = new ku::log::admin;
    a->set_specification("info");
    a->set_destination("file=" + file);
    ku::log::diagnostic_logger lg("idle");
    std::vector<std::thread> workers;
    for (int t = 0; t < thread_count; ++t)
      workers.emplace_back([&] {
        for (int i = 0; i < per_thread; ++i) KU_LOG(lg, ku::log::info) << i;
      });
    for (auto& w : workers) w.join();
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lines_of(file).size() < line_count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CHILD_CHECK(lines_of(file).size() == line_count);
    ::raise(SIGKILL);
  });
  ASSERT_EQ(result.status, -SIGKILL) << result.err_text;
  EXPECT_EQ(lines_of(file).size(), line_count);
}

// The process context erases the administrator while threads have just
// written: its file holds every record accepted before.
TEST(DiagnosticLoggerErase, ErasingTheAdministratorWritesOutEverythingAccepted) {
  scratch_dir dir;
  std::string const file = dir.file("erased.log");
  constexpr int thread_count = 4, per_thread = 10000;
  auto const result = run_child([&] {
    ::setenv("QZ_DIAGNOSTIC_SPEC", "info", 1);
    ::setenv("QZ_DIAGNOSTIC_DEST", ("file=" + file).c_str(), 1);
    ku::log::diagnostic_logger lg("erase");  // creates the administrator
    std::vector<std::thread> workers;
    for (int t = 0; t < thread_count; ++t)
      workers.emplace_back([&] {
        for (int i = 0; i < per_thread; ++i) KU_LOG(lg, ku::log::info) << i;
      });
    for (auto& w : workers) w.join();
    CHILD_CHECK(ku::state::process_context::instance().erase(ku::log::admin::key()) == 1);
    CHILD_CHECK(!ku::log::diagnostic_logger::enabled(ku::log::info));
    _exit(0);  // nothing at exit may write for the erased administrator
  });
  ASSERT_EQ(result.status, 0) << result.err_text;
  auto const lines = lines_of(file);
  ASSERT_EQ(lines.size(), thread_count * per_thread + 3u);
  unsigned long last_id = 0;
  for (auto const& line : lines) {
    ASSERT_GT(ku_test::line_id_of(line), last_id) << line;
    last_id = ku_test::line_id_of(line);
  }
}

}  // namespace

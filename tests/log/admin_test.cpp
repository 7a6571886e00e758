// The administrator configured at run time: selections, destinations, test
// sinks, and what reaches the files.
#include "ku/log/admin.hpp"

#include "ku/log/diagnostic_logger.hpp"
#include "log_test_support.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using ku_test::capture_sink;
using ku_test::exists;
using ku_test::lines_of;
using ku_test::run_child;
using ku_test::scratch_dir;
using ku_test::tail_of;
using records = std::vector<std::string>;

// Threads that each log "<writer> <i>" on `lg`, for i from 0 to record_count - 1.
class steady_writers {
 public:
  // The two constants give 40,000 records a run. switch_tally sizes its grid from them, so a
  // change here carries over to the checks.
  static constexpr int writer_count = 4, record_count = 10000;

  // Each thread keeps a reference to `lg`, so the logger must outlive this object; the tests
  // declare it first. `w` is captured by value because the loop changes it while earlier threads
  // are already running.
  explicit steady_writers(ku::log::diagnostic_logger& lg) {
    for (int w = 0; w < writer_count; ++w) {
      threads_.emplace_back([this, &lg, w] {
        for (int i = 0; i < record_count; ++i) KU_LOG(lg, ku::log::info) << w << ' ' << i;
        // The count drops only after a thread's last record, so once running() is false, all four
        // writers have finished logging.
        --running_;
      });
    }
  }
  // Joining here matters when a failed ASSERT leaves the test early: destroying a std::thread that
  // is still joinable would call std::terminate.
  ~steady_writers() { join(); }
  steady_writers(steady_writers const&) = delete;
  steady_writers& operator=(steady_writers const&) = delete;

  bool running() const { return running_ > 0; }
  // May be called more than once. The tests join explicitly before reading the files, and the
  // destructor then finds nothing joinable.
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  // Starts at the full count instead of being raised by the threads, so running() is true at once,
  // even before any thread has been scheduled.
  std::atomic<int> running_{writer_count};
  std::vector<std::thread> threads_;
};

// A record "held across" opened and written, to be pushed later.
boost::log::record held_across(ku::log::diagnostic_logger& lg) {
  // The record is empty when the filter turns it down, so callers assert on the result. The
  // temporary stream ends with its statement, which puts the text into the record before it is
  // returned.
  auto rec = lg.open_record(ku::log::info);
  if (rec) boost::log::record_ostream(rec) << "held across";
  return rec;
}

// What a file holds of steady_writers' records and the held one: how often
// each writer's record appears, how often the held one, and how many line ids
// do not ascend.
struct switch_tally {
  // Indexed as counts[writer][i], with 4 rows of 10000 zeros. A cell left at 0 is a record missing
  // from this file, and one above 1 is a record written twice.
  std::vector<std::vector<int>> counts = std::vector<std::vector<int>>(
      steady_writers::writer_count, std::vector<int>(steady_writers::record_count, 0));
  int held = 0;
  int descending = 0;
};

switch_tally tally_switch_records(std::string const& file) {
  switch_tally t;
  unsigned long last = 0;
  for (auto const& line : lines_of(file)) {
    unsigned long const id = ku_test::line_id_of(line);
    // An equal id counts as a fault too. `last` follows each line read, even after a drop, so ids
    // 5 9 6 7 count one descent, while 5 7 7 6 count two.
    if (id <= last) ++t.descending;
    last = id;
    std::string const tail = tail_of(line);
    if (tail == "switch I held across") ++t.held;
    int w = 0, i = 0;
    // Only a tail with both numbers gives 2, such as "switch I 3 42", which raises counts[3][42].
    // The held record and the administrator's own lines fail the match. at() throws on a number
    // outside the grid instead of writing past it.
    if (std::sscanf(tail.c_str(), "switch I %d %d", &w, &i) == 2) ++t.counts.at(w).at(i);
  }
  return t;
}

class Admin : public ::testing::Test {
 protected:
  // The variables go before the administrator is made, because it takes its first specification
  // and destination from them. The capture sink is only created here; a test that wants it
  // attached adds it itself.
  void SetUp() override {
    ::unsetenv("QZ_DIAGNOSTIC_SPEC");
    ::unsetenv("QZ_DIAGNOSTIC_DEST");
    admin_ = std::make_unique<ku::log::admin>();
    sink_ = ku_test::make_capture_sink();
  }
  // Runs for tests that never added the sink as well, which relies on removal of an unknown sink
  // doing nothing. Resetting the administrator here ends it before the fixture's members are
  // destroyed.
  void TearDown() override {
    admin_->remove_test_sink_(sink_);
    admin_.reset();
  }

  // Returns a copy taken while the backend is locked, so a test can go on logging without changing
  // what it is comparing.
  records captured() const { return sink_->locked_backend()->records(); }
  // `first` must not exceed the number of records captured so far. Tests take it from an earlier
  // captured().size().
  records captured_since(std::size_t first) const {
    records const all = captured();
    return records(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
  }

  std::unique_ptr<ku::log::admin> admin_;
  boost::shared_ptr<capture_sink> sink_;
  scratch_dir dir_;
};

TEST_F(Admin, SelectionSetsTheMaskAndStoresWhatWasRead) {
  struct row {
    char const* spec;
    bool complete;
    char const* stored;
    char const* mask;
  };
  admin_->add_test_sink_(sink_);
  // A bad word makes the call return false but keeps what was read before it: "info,bogus" stores
  // "info" with mask 8, while "bogus" stores nothing with mask 0. The accepted text is stored as
  // typed, so "info " keeps its space. Two words combine their bits: 384 is 256 + 128.
  for (row const& r : {row{"info,bogus", false, "info", "8"}, row{"info ", true, "info ", "8"},
                       row{"warning error", true, "warning error", "384"}, row{"", true, "", "0"},
                       row{"bogus", false, "", "0"}, row{"all", true, "all", "4294967295"}}) {
    // With everything selected the filter lets the next "Event mask" record
    // through, whatever the new mask.
    ASSERT_TRUE(admin_->set_specification("all"));
    // Counted after the switch to "all", so the records of that call are left out and exactly two
    // remain for the row.
    std::size_t const before = captured().size();
    EXPECT_EQ(admin_->set_specification(r.spec), r.complete) << r.spec;
    EXPECT_EQ(admin_->get_specification(), r.stored);
    records const got = captured_since(before);
    ASSERT_EQ(got.size(), 2u) << r.spec;
    // This record quotes the text as requested, not as stored: for "info,bogus" it shows both
    // words although only "info" was kept.
    EXPECT_EQ(got[0], std::string("I|Diagnostic logging specification: ") + r.spec);
    EXPECT_EQ(got[1], std::string("G|Event mask: ") + r.mask);
  }
}

TEST_F(Admin, DebugAndSyslogOnlyWarn) {
  // With only warnings selected, the administrator's info records about destinations are filtered
  // out, so the capture can be compared with exactly two records.
  admin_->set_specification("warning");
  admin_->add_test_sink_(sink_);
  EXPECT_TRUE(admin_->set_destination("debug syslog"));
  EXPECT_EQ(admin_->get_destination(), "debug syslog");
  EXPECT_EQ(captured(),
            (records{"W|Logging to debugger not supported", "W|syslog sink not yet implemented"}));
  EXPECT_TRUE(admin_->set_destination(""));
  // Destination words are case sensitive: "File" is refused, and no part of it is stored.
  EXPECT_FALSE(admin_->set_destination("File"));
  EXPECT_EQ(admin_->get_destination(), "");
}

TEST_F(Admin, TwoFilesEachGetEveryRecordAndAreWrittenOutOnReplacement) {
  admin_->set_specification("info");
  std::string const a = dir_.file("a.log"), b = dir_.file("b.log");
  // The sinks are made from left to right, and each one is announced as it joins. File a therefore
  // gets both "Now logging" lines, and b misses the first.
  ASSERT_TRUE(admin_->set_destination("file=" + a + ",file=" + b));
  ku::log::diagnostic_logger lg("two");
  constexpr int record_count = 2000;
  for (int i = 0; i < record_count; ++i) KU_LOG(lg, ku::log::info) << "record " << i;
  // Replacing the destinations first writes out everything both sinks hold.
  ASSERT_TRUE(admin_->set_destination(""));
  auto const in_a = lines_of(a), in_b = lines_of(b);
  // a holds 2000 records plus two announcements and the destination line, 2003 in all. b lacks the
  // announcement of a, so it holds 2002.
  ASSERT_EQ(in_a.size(), record_count + 3u);
  ASSERT_EQ(in_b.size(), record_count + 2u);
  EXPECT_EQ(tail_of(in_a[0]), "ku::log I Now logging to file " + a);
  EXPECT_EQ(tail_of(in_a[1]), "ku::log I Now logging to file " + b);
  EXPECT_EQ(tail_of(in_b[0]), "ku::log I Now logging to file " + b);
  EXPECT_EQ(tail_of(in_b[1]), "ku::log I Diagnostic logging destination: file=" + a + ",file=" + b);
  EXPECT_EQ(tail_of(in_b.back()), "two I record " + std::to_string(record_count - 1));
  // Compares whole lines, prefix included: both sinks must have written the same record with the
  // same line id.
  EXPECT_EQ(in_a.back(), in_b.back());
}

TEST_F(Admin, AWarningReachesOnlyAFileThatExistsBeforeIt) {
  admin_->set_specification("info,warning");
  std::string const first = dir_.file("first.log"), second = dir_.file("second.log");
  // The words are handled in order, so here the file is in place when "debug" warns. In the next
  // call "debug" comes first and warns before second.log has a sink.
  ASSERT_TRUE(admin_->set_destination("file=" + first + ",debug"));
  ASSERT_TRUE(admin_->set_destination("debug,file=" + second));
  ASSERT_TRUE(admin_->set_destination(""));
  auto const has_warning = [](std::string const& file) {
    for (auto const& line : lines_of(file))
      if (tail_of(line) == "ku::log W Logging to debugger not supported") return true;
    return false;
  };
  EXPECT_TRUE(has_warning(first));
  EXPECT_FALSE(has_warning(second));
}

TEST_F(Admin, PartialDestinationKeepsTheSinksMadeBeforeTheStop) {
  admin_->set_specification("info");
  std::string const a = dir_.file("a");
  // A false result does not mean that nothing changed: the sink for `a` stays in use, and
  // get_destination() returns the accepted part without the comma.
  EXPECT_FALSE(admin_->set_destination("file=" + a + ",b"));
  EXPECT_EQ(admin_->get_destination(), "file=" + a);
  ku::log::diagnostic_logger lg("partial");
  KU_LOG(lg, ku::log::info) << "kept";
  ASSERT_TRUE(admin_->set_destination(""));
  auto const lines = lines_of(a);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(tail_of(lines.back()), "partial I kept");
}

TEST_F(Admin, TestSinkStaysAcrossDestinationsAndFollowsTheFilterForm) {
  admin_->set_specification("info");
  admin_->add_test_sink_(sink_);
  ku::log::diagnostic_logger lg("sink");
  ASSERT_TRUE(admin_->set_destination("file=" + dir_.file("x")));
  ASSERT_TRUE(admin_->set_destination(""));
  std::size_t const before = captured().size();
  KU_LOG(lg, ku::log::info) << "typed";
  lg.write(ku::log::debug, "not selected");
  {
    // A record opened without a type is turned down while only "info" is selected. Under "all",
    // further down, it passes and is captured with nothing before the bar.
    auto rec = lg.open_record();
    EXPECT_FALSE(rec);
  }
  ASSERT_TRUE(admin_->set_specification("all"));
  auto rec = lg.open_record();
  ASSERT_TRUE(rec);
  boost::log::record_ostream(rec) << "untyped";
  lg.push_record(std::move(rec));
  // Pushing moves the record out, so the caller's handle must be empty afterwards and cannot be
  // pushed a second time.
  EXPECT_FALSE(rec);
  records const got = captured_since(before);
  // Only the first and last records are compared, because the change to "all" logs records of its
  // own between them. The size check keeps front() and back() valid.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front(), "I|typed");
  EXPECT_EQ(got.back(), "|untyped");

  // Removing a sink that was never added changes nothing.
  admin_->remove_test_sink_(ku_test::make_capture_sink());
  lg.write(ku::log::info, "still here");
  EXPECT_EQ(captured().back(), "I|still here");
}

TEST_F(Admin, FileNamesKeepEveryByte) {
  admin_->set_specification("info");
  // Non-ASCII bytes, a space and percent sequences: "%d" and "%%" must reach the file system
  // unchanged, not be expanded as a format or file name pattern would.
  std::string const name = dir_.file("\xc3\xa9t\xc3\xa9 100%d %%.log");
  ASSERT_TRUE(admin_->set_destination("file=" + name));
  ASSERT_TRUE(admin_->set_destination(""));
  ASSERT_TRUE(exists(name));
  EXPECT_EQ(tail_of(lines_of(name).at(0)), "ku::log I Now logging to file " + name);
  struct stat st;
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the log may hold data values
  // A missing directory is made.
  std::string const deep = dir_.file("new/dir/deep.log");
  ASSERT_TRUE(admin_->set_destination("file=" + deep));
  ASSERT_TRUE(admin_->set_destination(""));
  EXPECT_TRUE(exists(deep));
}

TEST_F(Admin, OwnFileFromBeforeIsEmptiedWhenFirstOpened) {
  admin_->set_specification("info");
  std::string const file = dir_.file("again.log");
  // The line is written by a shell, so this process has not yet written the file. That makes it a
  // first opening, which empties the file; the two lines left are the announcement and the
  // destination record.
  ASSERT_EQ(std::system(("printf 'old line\\n' > '" + file + "'").c_str()), 0);
  ASSERT_TRUE(admin_->set_destination("file=" + file));
  ASSERT_TRUE(admin_->set_destination(""));
  auto const lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(tail_of(lines[0]), "ku::log I Now logging to file " + file);
}

TEST_F(Admin, AnotherUsersFileIsAppendedToNotTruncated) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  admin_->set_specification("info");
  std::string const file = dir_.file("theirs.log");
  ASSERT_EQ(std::system(("printf 'their line\\n' > '" + file + "'").c_str()), 0);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(admin_->set_destination("file=" + file));
  ASSERT_TRUE(admin_->set_destination(""));
  auto const lines = lines_of(file);
  // Their line plus the announcement and the destination record. The difference from the test
  // above is the owner: a file of another user keeps its content.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "their line");
}

TEST_F(Admin, ReapplyingTheDestinationKeepsWhatTheFileHolds) {
  admin_->set_specification("info");
  std::string const file = dir_.file("kept.log");
  ASSERT_TRUE(admin_->set_destination("file=" + file));
  ku::log::diagnostic_logger lg("kept");
  for (int i = 0; i < 100; ++i) KU_LOG(lg, ku::log::info) << "record " << i;
  // Feeds the stored destination back in, so a new sink opens a file this process has already
  // written. It must append: 100 records from before plus one after make 101.
  ASSERT_TRUE(admin_->set_destination(admin_->get_destination()));
  KU_LOG(lg, ku::log::info) << "after";
  ASSERT_TRUE(admin_->set_destination(""));
  std::vector<std::string> mine;
  for (auto const& line : lines_of(file))
    if (tail_of(line).rfind("kept I ", 0) == 0) mine.push_back(tail_of(line).substr(7));
  ASSERT_EQ(mine.size(), 101u);
  EXPECT_EQ(mine.front(), "record 0");
  EXPECT_EQ(mine.back(), "after");
}

// A file moved away (rotated) is left behind when the destination is applied
// again: the name is opened anew, as the first time.
TEST_F(Admin, ReapplyingTheDestinationOpensTheNameAgain) {
  admin_->set_specification("info");
  std::string const file = dir_.file("rotated.log"), moved = dir_.file("rotated.log.1");
  ASSERT_TRUE(admin_->set_destination("file=" + file));
  ku::log::diagnostic_logger lg("rotated");
  KU_LOG(lg, ku::log::info) << "before";
  // Applied once while the name still points to the old file, which must keep "before". The second
  // time comes after the rename, when the name no longer exists and a new file has to be made.
  ASSERT_TRUE(admin_->set_destination(admin_->get_destination()));
  ASSERT_EQ(std::rename(file.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(admin_->set_destination(admin_->get_destination()));
  KU_LOG(lg, ku::log::info) << "after";
  ASSERT_TRUE(admin_->set_destination(""));
  // "rotated I " is 10 characters long: rfind at position 0 tests for it as a prefix, and
  // substr(10) drops it, which leaves out the administrator's own lines.
  auto const mine = [](std::string const& f) {
    std::vector<std::string> found;
    for (auto const& line : lines_of(f))
      if (tail_of(line).rfind("rotated I ", 0) == 0) found.push_back(tail_of(line).substr(10));
    return found;
  };
  EXPECT_EQ(mine(moved), std::vector<std::string>{"before"});
  EXPECT_EQ(mine(file), std::vector<std::string>{"after"});
}

// A record opened while a set_destination runs, or held open across it,
// reaches the old file or the new one, once.
TEST_F(Admin, NoRecordIsLostOrDoubledWhileFilesAreSwitched) {
  admin_->set_specification("info");
  std::string const a = dir_.file("a.log"), b = dir_.file("b.log");
  ASSERT_TRUE(admin_->set_destination("file=" + a));
  ku::log::diagnostic_logger lg("switch");
  // Opened while a.log is the destination and pushed only after all the switches, so it outlasts
  // many replaced sinks.
  auto held = held_across(lg);
  ASSERT_TRUE(held);

  constexpr int writer_count = steady_writers::writer_count,
                record_count = steady_writers::record_count;
  steady_writers writers(lg);
  // Alternately the other file and the same one again.
  for (int n = 0; writers.running(); ++n) {
    // The order is a, b, b, a, b, b and so on. n = 0 applies the current file again, n = 1 changes
    // to b, and n = 2 applies b again, so both kinds of switch happen under load.
    ASSERT_TRUE(admin_->set_destination("file=" + (n % 3 == 0 ? a : b)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writers.join();
  lg.push_record(std::move(held));
  // Clearing the destination writes out what the sinks still hold; the files are tallied only
  // after this.
  ASSERT_TRUE(admin_->set_destination(""));

  switch_tally const in_a = tally_switch_records(a), in_b = tally_switch_records(b);
  EXPECT_EQ(in_a.held + in_b.held, 1);
  // The sum over both files must be exactly 1: a sum of 0 is a lost record, and 2 is a doubled
  // one, whether in one file or across both.
  int wrong = 0;
  for (int w = 0; w < writer_count; ++w)
    for (int i = 0; i < record_count; ++i) wrong += in_a.counts[w][i] + in_b.counts[w][i] != 1;
  EXPECT_EQ(wrong, 0) << "records not in exactly one file";
}

// Destinations re-applied under steady writers, naming files a current or an
// earlier sink writes: each file's ids ascend across every switch, and every
// record is in exactly one file of a one-file destination, and in no file
// twice.
struct switch_case {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  char const* name;
  // Every destination of one case must name the same number of files, because the test takes the
  // expected copies per record from the first. The list must not be empty.
  std::vector<std::vector<char const*>> destinations;  // applied in turn, cycling
};

class AdminSwitch : public Admin, public ::testing::WithParamInterface<switch_case> {};

TEST_P(AdminSwitch, EveryFilesIdsAscendAndNoRecordIsLostOrDoubled) {
  admin_->set_specification("info");
  // Turns {"a.log", "b.log"} into "file=<dir>/a.log,file=<dir>/b.log"; the comma is left out while
  // the text is still empty.
  auto const dest_of = [&](std::vector<char const*> const& files) {
    std::string dest;
    for (char const* f : files) dest += (dest.empty() ? "file=" : ",file=") + dir_.file(f);
    return dest;
  };
  auto const& cycle = GetParam().destinations;
  ASSERT_TRUE(admin_->set_destination(dest_of(cycle[0])));
  ku::log::diagnostic_logger lg("switch");
  // Held across every switch: it keeps the first sinks' epoch in use.
  auto held = held_across(lg);
  ASSERT_TRUE(held);

  constexpr int writer_count = steady_writers::writer_count,
                record_count = steady_writers::record_count;
  steady_writers writers(lg);
  // Starts at 1 because cycle[0] is already in force. With a single entry, n % 1 is 0, so the same
  // file is applied again each time.
  for (std::size_t n = 1; writers.running(); ++n) {
    ASSERT_TRUE(admin_->set_destination(dest_of(cycle[n % cycle.size()])));
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  writers.join();
  lg.push_record(std::move(held));
  ASSERT_TRUE(admin_->set_destination(""));

  // A set, because destinations may share files: b.log occurs twice in SharingAFile but must be
  // tallied once, or its counts would be added twice.
  std::set<std::string> files;
  for (auto const& d : cycle)
    for (char const* f : d) files.insert(dir_.file(f));
  std::map<std::string, std::vector<std::vector<int>>> seen;
  int held_seen = 0, descending = 0;
  for (auto const& file : files) {
    switch_tally t = tally_switch_records(file);
    held_seen += t.held;
    descending += t.descending;
    seen[file] = std::move(t.counts);
  }
  EXPECT_EQ(descending, 0) << "line ids that do not ascend in their file";
  // A record reaches the files of one destination, each once (every
  // destination of a case names as many files); a file named later in a
  // destination joins it a little later, so some are in fewer.
  std::size_t const per_record = cycle[0].size();
  // The held record was opened when the first destination was complete, so it must reach all of
  // its files: one in the single-file cases, both a.log and b.log in SharingAFile.
  EXPECT_EQ(held_seen, static_cast<int>(per_record));
  int doubled = 0, wrong = 0;
  for (int w = 0; w < writer_count; ++w) {
    for (int i = 0; i < record_count; ++i) {
      int in_files = 0;
      for (auto const& file : files) {
        int const count = seen[file][w][i];
        // Checked per file, apart from the sum: with two files per destination, a record twice in
        // one file and absent from the other would also add up to 2 and pass the range check.
        doubled += count > 1;
        in_files += count;
      }
      wrong += in_files < 1 || in_files > static_cast<int>(per_record);
    }
  }
  EXPECT_EQ(doubled, 0) << "records twice in one file";
  EXPECT_EQ(wrong, 0) << "records not in the files of exactly one destination";
}

// SameFile hands one file from sink to sink, SharingAFile keeps b.log in use while its neighbour
// changes, and BackToAnEarlierFile returns to a file that was left two switches before.
INSTANTIATE_TEST_SUITE_P(
    Destinations, AdminSwitch,
    ::testing::Values(switch_case{"SameFile", {{"a.log"}}},
                      switch_case{"SharingAFile", {{"a.log", "b.log"}, {"b.log", "c.log"}}},
                      switch_case{"BackToAnEarlierFile", {{"a.log"}, {"b.log"}, {"b.log"}}}),
    [](::testing::TestParamInfo<switch_case> const& row) { return std::string(row.param.name); });

// Sinks replaced while a record is held open keep no file open: only the
// current file is, and the held record, pushed at last, still reaches the
// file it was opened for.
TEST_F(Admin, ARecordHeldOpenKeepsNoReplacedFileOpen) {
  admin_->set_specification("info");
  // Counts this process's descriptors that point into the scratch directory. If the list cannot be
  // read the result is -1, which the final comparison with 0 would catch.
  auto const open_in_dir = [&] {
    int count = 0;
    DIR* const fds = ::opendir("/proc/self/fd");
    if (!fds) return -1;
    while (dirent const* entry = ::readdir(fds)) {
      char target[4096];
      std::string const link = std::string("/proc/self/fd/") + entry->d_name;
      ssize_t const n = ::readlink(link.c_str(), target, sizeof target);
      // readlink does not terminate its result, so the length is passed on. Entries that are not
      // links, such as "." and "..", give -1 and are skipped. The added slash keeps out
      // directories whose names merely begin alike.
      if (n > 0 && std::string(target, n).rfind(dir_.path() + "/", 0) == 0) ++count;
    }
    ::closedir(fds);
    return count;
  };
  std::string const first = dir_.file("first.log");
  ASSERT_TRUE(admin_->set_destination("file=" + first));
  ku::log::diagnostic_logger lg("held");
  auto held = held_across(lg);
  ASSERT_TRUE(held);
  constexpr int file_count = 20;
  for (int n = 0; n < file_count; ++n) {
    for (int i = 0; i < 100; ++i) KU_LOG(lg, ku::log::info) << n << ' ' << i;
    ASSERT_TRUE(admin_->set_destination("file=" + dir_.file(std::to_string(n) + ".log")));
  }
  ASSERT_TRUE(admin_->set_destination("file=" + dir_.file("last.log")));
  EXPECT_LE(open_in_dir(), 1);
  // By now first.log has been replaced 21 times over and is no longer open, yet the record must
  // still end up as its last line.
  lg.push_record(std::move(held));
  ASSERT_TRUE(admin_->set_destination(""));
  EXPECT_EQ(open_in_dir(), 0);
  auto const lines = lines_of(first);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(tail_of(lines.back()), "held I held across");
}

// A file someone else made under the log file's name in a shared directory
// (they could read it): never written, said once.
TEST(AdminFiles, AnotherUsersFileInASharedDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  for (bool const default_name : {true, false}) {
    SCOPED_TRACE(default_name ? "default name" : "named file");
    SCOPED_TRACE(default_name ? "the default name" : "a named file");
    scratch_dir shared(01777);
    auto const result = run_child([&] {
      ::unsetenv("QZ_DIAGNOSTIC_SPEC");
      ::setenv("VORTEN_LOG_DIR", shared.path().c_str(), 1);
      // The default name contains the process id, so it has to be built in the child, whose id
      // differs from the test's.
      std::string const file = shared.file(
          default_name ? "vorten_dbg_" + std::to_string(::getpid()) + ".log" : "named.log");
      CHILD_CHECK(std::system(("printf 'their line\\n' > '" + file + "'").c_str()) == 0);
      CHILD_CHECK(::chmod(file.c_str(), 0644) == 0 && ::chown(file.c_str(), 65534, 65534) == 0);
      ku::log::admin a;
      a.set_specification("info");
      // The call succeeds although the file will be refused: the refusal shows on standard error,
      // not in the result. The test runs as root, which file modes alone would not stop from
      // writing.
      CHILD_CHECK(a.set_destination(default_name ? "file" : "file=" + file));
      ku::log::diagnostic_logger lg("secret");
      for (int i = 0; i < 10; ++i) lg.write(ku::log::info, "password");
      a.set_destination("");
      CHILD_CHECK(lines_of(file) == records{"their line"});
      std::fprintf(stderr, "file=%s\n", file.c_str());
    });
    EXPECT_EQ(result.status, 0) << result.err_text;
    // Only the child knew its process id, so it printed the name on standard error. The 5 skips
    // "file=", and the next line cuts at the line end.
    std::string const file = result.err_text.substr(result.err_text.rfind("file=") + 5);
    std::string const name = file.substr(0, file.find('\n'));
    auto const first = result.err_text.find("ku::log: log file " + name + ": open " + name +
                                            ": Operation not permitted");
    EXPECT_NE(first, std::string::npos) << result.err_text;
    // Searching from just after the first report finds any second one; ten dropped records must
    // give only one message.
    EXPECT_EQ(result.err_text.find("ku::log: log file", first + 1), std::string::npos);
  }
}

// What someone else may plant under the log file's name in a shared
// directory: the process neither follows it, nor writes through it, nor
// waits on it, and says so once however many records are dropped.
TEST(AdminFiles, PlantedFileInASharedDirectoryIsRefused) {
  struct planting {
    char const* what;
    // Returns 0 on success, like the system calls behind it. The lambdas capture nothing, so they
    // convert to plain function pointers.
    int (*plant)(char const* victim, char const* planted);
    // The system's text for the expected error. A symbolic link gives the first when open is told
    // not to follow it; a FIFO without a reader gives the last when opened for writing without
    // blocking.
    char const* error;
  };
  planting const cases[] = {
      {"a symbolic link to the victim",
       [](char const* v, char const* p) { return ::symlink(v, p); },
       "Too many levels of symbolic links"},
      {"a hard link to the victim", [](char const* v, char const* p) { return ::link(v, p); },
       "Too many links"},
      {"a FIFO nobody reads", [](char const*, char const* p) { return ::mkfifo(p, 0666); },
       "No such device or address"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << (&c - cases));
    SCOPED_TRACE(c.what);
    // The victim lies outside the shared directory, but both must be on one file system, since
    // link() cannot cross between two.
    scratch_dir shared(01777), victim_dir;
    std::string const victim = victim_dir.file("victim");
    ASSERT_EQ(std::system(("printf 'precious\\n' > '" + victim + "'").c_str()), 0);
    std::string const planted = shared.file("vorten_dbg.log");
    ASSERT_EQ(c.plant(victim.c_str(), planted.c_str()), 0);
    // An ordinary open of a FIFO for writing blocks until someone reads it. The time limit turns
    // such a wait into a failed status instead of a test that never ends.
    auto const result = run_child(
        [&] {
          ::unsetenv("QZ_DIAGNOSTIC_SPEC");
          ku::log::admin a;
          a.set_specification("info");
          CHILD_CHECK(a.set_destination("file=" + planted));
          ku::log::diagnostic_logger lg("attack");
          for (int i = 0; i < 10; ++i) lg.write(ku::log::info, "overwrite");
          a.set_destination("");
        },
        std::chrono::seconds(30));
    EXPECT_EQ(result.status, 0) << result.err_text;
    EXPECT_EQ(lines_of(victim), records{"precious"});
    auto const first =
        result.err_text.find("ku::log: log file " + planted + ": open " + planted + ": " + c.error);
    EXPECT_NE(first, std::string::npos) << result.err_text;
    EXPECT_EQ(result.err_text.find("ku::log: log file", first + 1), std::string::npos);
  }
}

TEST(AdminFiles, UnwritableFileDoesNotEndTheProcess) {
  auto const result = run_child([&] {
    ::unsetenv("QZ_DIAGNOSTIC_SPEC");
    ku::log::admin a;
    a.set_specification("all");
    // The two files fail at different steps: the first has a directory that cannot be made under
    // /proc, while /dev/full opens normally and refuses each write for lack of space. Neither
    // makes the call return false.
    CHILD_CHECK(a.set_destination("file=/proc/self/nonexistent/x.log,file=/dev/full"));
    ku::log::diagnostic_logger lg("doomed");
    for (int i = 0; i < 100; ++i) lg.write(ku::log::info, "lost");
    a.set_destination("");
  });
  EXPECT_EQ(result.status, 0) << result.err_text;
  EXPECT_NE(result.err_text.find("ku::log: log file /proc/self/nonexistent/x.log: "),
            std::string::npos)
      << result.err_text;
  EXPECT_NE(result.err_text.find("ku::log: log file /dev/full: write /dev/full: No space left"),
            std::string::npos)
      << result.err_text;
}

TEST(AdminFiles, DestroyingTheAdministratorWritesEverythingOut) {
  scratch_dir dir;
  std::string const file = dir.file("erase.log");
  ::unsetenv("QZ_DIAGNOSTIC_SPEC");
  auto a = std::make_unique<ku::log::admin>();
  // Selecting only "data" keeps the administrator's own info records out of the file, so the line
  // count below can be exactly 5000.
  a->set_specification("data");
  a->set_destination("file=" + file);
  ku::log::diagnostic_logger lg("erase");
  constexpr int record_count = 5000;
  for (int i = 0; i < record_count; ++i) KU_LOG(lg, ku::log::data) << i;
  // Destruction must wait until the sink has written everything, because the file is read straight
  // afterwards. The logger is still alive here and outlives its administrator.
  a.reset();
  EXPECT_EQ(lines_of(file).size(), static_cast<std::size_t>(record_count));
  // Without an administrator records go nowhere and cost nothing.
  EXPECT_FALSE(ku::log::diagnostic_logger::enabled(ku::log::data));
}

}  // namespace

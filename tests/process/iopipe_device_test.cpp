#include "ku/process/iopipe_device.hpp"

#include "fd_probe.hpp"
#include "ku/process/iopipe_error.hpp"
#include "ku/sysdep/posix/iopipe_device_impl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>

namespace {

using ku::process::iopipe_descriptor;
using ku::process::iopipe_device;
using std::ios_base;

constexpr ios_base::openmode in_out = ios_base::in | ios_base::out;

std::string text(ku::process::const_iopipe_device const& d) {
  std::ostringstream os;
  os << d;
  return os.str();
}

std::string text(iopipe_descriptor const& d) { return std::string(d); }

std::string numbers(int r, int w) { return std::to_string(r) + " " + std::to_string(w); }

TEST(IopipeDevice, NewPipeHasTwoCloseOnExecEndsAndPrintsThem) {
  iopipe_device d(in_out);
  int const r = d.handles().read_handle();
  int const w = d.handles().write_handle();
  ASSERT_GE(r, 0);
  ASSERT_GE(w, 0);
  EXPECT_NE(r, w);
  EXPECT_TRUE(d.is_open_for_read());
  EXPECT_TRUE(d.is_open_for_write());
  EXPECT_EQ(fd_probe::target(r).rfind("pipe:[", 0), 0u);
  EXPECT_EQ(fd_probe::target(r), fd_probe::target(w));
  EXPECT_TRUE(fd_probe::has_cloexec(r));
  EXPECT_TRUE(fd_probe::has_cloexec(w));
  EXPECT_EQ(text(d),
            "pipe { source : " + std::to_string(r) + ", sink : " + std::to_string(w) + " }");
  EXPECT_EQ(text(d.descriptor(in_out)), numbers(r, w));
}

TEST(IopipeDevice, DescriptorNamesOnlyOpenEndsThatTheModeAsksFor) {
  struct row {
    ios_base::openmode mode;
    bool close_read, close_write;
    bool want_read, want_write;
  };
  row const cases[] = {
      {in_out, false, false, true, true},         {ios_base::in, false, false, true, false},
      {ios_base::out, false, false, false, true}, {ios_base::app, false, false, false, false},
      {in_out, false, true, true, false},         {in_out, true, false, false, true},
      {in_out, true, true, false, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << (&c - cases));
    iopipe_device d(in_out);
    int const r = d.handles().read_handle();
    int const w = d.handles().write_handle();
    if (c.close_read) d.close_for_read();
    if (c.close_write) d.close_for_write();
    EXPECT_EQ(text(d.descriptor(c.mode)), numbers(c.want_read ? r : -1, c.want_write ? w : -1))
        << "mode " << c.mode << " closed " << c.close_read << c.close_write;
    // Closed ends keep their numbers in the printed form.
    EXPECT_EQ(text(d),
              "pipe { source : " + std::to_string(r) + ", sink : " + std::to_string(w) + " }");
  }
}

TEST(IopipeDevice, ReadsWhatWasWrittenAndThenEndOfFile) {
  iopipe_device d(in_out);
  char buf[10];
  EXPECT_EQ(d.write("abc", 3), 3);
  EXPECT_EQ(d.read(buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  d.close_for_write();
  EXPECT_EQ(d.read(buf, sizeof buf), 0);
}

TEST(IopipeDevice, UseAfterCloseOrReleaseFailsWithTheEndNamed) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "released" : "closed");
    iopipe_device d(in_out);
    int const r = d.handles().read_handle();
    int const w = d.handles().write_handle();
    char c = 'x';
    if (release) {
      d.release_read_handle();
      d.release_write_handle();
    } else {
      d.close_for_read();
      d.close_for_read();  // a second close does nothing
      d.close_for_write();
    }
    EXPECT_FALSE(d.is_open_for_read());
    EXPECT_FALSE(d.is_open_for_write());
    EXPECT_THAT([&] { d.read(&c, 1); }, testing::ThrowsMessage<ku::process::iopipe_error>(
                                            testing::StrEq("read called after close_for_read")));
    EXPECT_THAT([&] { d.write(&c, 1); }, testing::ThrowsMessage<ku::process::iopipe_error>(
                                             testing::StrEq("write called after close_for_write")));
    EXPECT_EQ(fd_probe::is_open(r), release);
    EXPECT_EQ(fd_probe::is_open(w), release);
    if (release) {
      EXPECT_EQ(text(d), "pipe { source : -1, sink : -1 }");
      ::close(r);
      ::close(w);
    }
  }
}

TEST(IopipeDevice, CopiesShareThePipeAndTheLastOneClosesIt) {
  int r = -1, w = -1;
  std::optional<iopipe_device> copy;
  {
    iopipe_device a(in_out);
    iopipe_device const b(in_out);
    EXPECT_NE(a, b);
    EXPECT_FALSE(a == b);
    EXPECT_NE(a < b, b < a);
    copy.emplace(a);
    EXPECT_EQ(*copy, a);
    EXPECT_FALSE(*copy < a || a < *copy);
    r = a.handles().read_handle();
    w = a.handles().write_handle();
    a.close_for_write();
    EXPECT_FALSE(copy->is_open_for_write());  // one pipe behind both
  }
  EXPECT_TRUE(fd_probe::is_open(r));
  char c;
  EXPECT_EQ(copy->read(&c, 1), 0);
  copy.reset();
  EXPECT_FALSE(fd_probe::is_open(r));
  EXPECT_FALSE(fd_probe::is_open(w));
}

TEST(IopipeDevice, ReleasedEndOutlivesTheLastCopy) {
  int w = -1;
  {
    iopipe_device d(in_out);
    w = d.handles().write_handle();
    d.release_write_handle();
    EXPECT_EQ(d.handles().write_handle(), -1);
    EXPECT_TRUE(d.is_open_for_read());
  }
  ASSERT_TRUE(fd_probe::is_open(w));
  ::close(w);
}

TEST(IopipeDevice, AdoptsTheEndsOfADescriptorAndClosesThemWhenDone) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // no close-on-exec: adopting leaves flags alone
  {
    iopipe_device d(iopipe_descriptor(numbers(-1, fds[1])));
    EXPECT_FALSE(d.is_open_for_read());
    EXPECT_TRUE(d.is_open_for_write());
    EXPECT_EQ(d.write("z", 1), 1);
    EXPECT_FALSE(fd_probe::has_cloexec(fds[1]));
  }
  EXPECT_FALSE(fd_probe::is_open(fds[1]));
  char c = 0;
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'z');
  ::close(fds[0]);
}

// One number adopted for both ends: the first close leaves the descriptor to
// the other end, the second closes it, and neither fails (a second close(2)
// of the number could hit a file opened in between).
TEST(IopipeDevice, OneDescriptorForBothEndsIsClosedOnceWithTheLastEnd) {
  for (bool read_first : {true, false}) {
    SCOPED_TRACE(read_first ? "read first" : "write first");
    int const fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    iopipe_device d(iopipe_descriptor(numbers(fd, fd)));
    char c = 'x';
    if (read_first) {
      d.close_for_read();
      EXPECT_EQ(d.write(&c, 1), 1);
    } else {
      d.close_for_write();
      EXPECT_EQ(d.read(&c, 1), 0);
    }
    ASSERT_TRUE(fd_probe::is_open(fd)) << "first close, read end first " << read_first;
    EXPECT_NO_THROW(read_first ? d.close_for_write() : d.close_for_read());
    EXPECT_FALSE(fd_probe::is_open(fd));
  }
}

TEST(IopipeDevice, SeekIsRefused) {
  iopipe_device d(in_out);
  EXPECT_THAT([&] { d.seek(0, ios_base::cur); },
              testing::ThrowsMessage<std::logic_error>(
                  testing::StrEq("iopipe_device::seek not supported")));
}

// A descriptor that the device owns but that is not open for its direction:
// each system call fails, and the error says which call and why, nothing more.
TEST(IopipeDevice, SystemFailuresCarryTheCallAndTheSystemMessage) {
  int const read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int const write_only = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  ASSERT_GE(write_only, 0);
  iopipe_device d(iopipe_descriptor(numbers(write_only, read_only)));
  char c = 'x';
  try {
    d.read(&c, 1);
    ADD_FAILURE() << "read did not throw";
  } catch (ku::process::iopipe_read_error const& e) {
    EXPECT_STREQ(e.what(), "iopipe_device_impl::read: Bad file descriptor");
    EXPECT_EQ(e.code(), std::error_code(EBADF, std::generic_category()));
  }
  EXPECT_THAT([&] { d.write(&c, 1); },
              testing::ThrowsMessage<ku::process::iopipe_write_error>(
                  testing::StrEq("iopipe_device_impl::write: Bad file descriptor")));
  d.close_for_read();
  d.close_for_write();
  // Closing what is no longer open: the number is not ours, and the end does
  // not stay marked open (a second close could hit a reused number).
  iopipe_device stale(iopipe_descriptor(numbers(read_only, write_only)));
  EXPECT_THAT([&] { stale.close_for_read(); },
              testing::ThrowsMessage<ku::process::iopipe_close_error>(
                  testing::StrEq("iopipe_device_impl::close_for_read: Bad file descriptor")));
  EXPECT_FALSE(stale.is_open_for_read());
  EXPECT_THAT([&] { stale.close_for_write(); },
              testing::ThrowsMessage<ku::process::iopipe_close_error>(
                  testing::StrEq("iopipe_device_impl::close_for_write: Bad file descriptor")));
  EXPECT_FALSE(stale.is_open_for_write());
}

// The descriptor limit is process-wide: lowered only in a child.
TEST(IopipeDeviceDeathTest, CreatingAPipeBeyondTheDescriptorLimitFails) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "UBSan's vptr checks need free descriptors of their own";
#endif
  EXPECT_EXIT(
      {
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        // Room for one more descriptor, not for the two of a pipe.
        int const lowest_free = ::dup(0);
        ::close(lowest_free);
        lim.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
        ::setrlimit(RLIMIT_NOFILE, &lim);
        try {
          iopipe_device d(in_out);
        } catch (ku::process::iopipe_error const& e) {
          std::_Exit(std::string(e.what()) == "pipe: Too many open files" ? 0 : 2);
        }
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(IopipeDescriptor, TextRoundTrips) {
  struct row {
    char const* text;
    int read, write;
    char const* printed;
  };
  row const cases[] = {
      {"3 4", 3, 4, "3 4"},    {"  3 4", 3, 4, "3 4"},  {"3\t4", 3, 4, "3 4"},
      {"-1 7", -1, 7, "-1 7"}, {"5 -1", 5, -1, "5 -1"}, {"3 4 x", 3, 4, "3 4"},
      {"3 4\n", 3, 4, "3 4"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << (&c - cases));
    for (iopipe_descriptor const& d :
         {iopipe_descriptor(c.text), iopipe_descriptor(std::string(c.text))}) {
      EXPECT_EQ(d.handles().read_handle(), c.read) << c.text;
      EXPECT_EQ(d.handles().write_handle(), c.write) << c.text;
      EXPECT_EQ(std::string(d), c.printed);
    }
  }
  EXPECT_EQ(std::string(iopipe_descriptor()), "-1 -1");
}

TEST(IopipeDescriptor, UnreadableTextIsRefused) {
  char const* const bad[] = {"",  "3",    "3 ",   "3 x",           "x 3",
                             " ", "-2 4", "4 -9", "99999999999 4", "0x3 4"};
  for (char const* t : bad) {
    EXPECT_THAT(
        [&] { iopipe_descriptor d{std::string(t)}; },
        testing::ThrowsMessage<std::runtime_error>(testing::StrEq("parse_file_handle: bad stream")))
        << t;
  }
  EXPECT_THROW(iopipe_descriptor(static_cast<char const*>(nullptr)), std::runtime_error);
}

TEST(IopipeDescriptor, ParseFileHandleReadsOneNumberAndLeavesTheRest) {
  std::istringstream is(" 12 rest");
  EXPECT_EQ(ku::sysdep::posix::parse_file_handle(is), 12);
  std::string rest;
  is >> rest;
  EXPECT_EQ(rest, "rest");
  std::istringstream done("");
  done.setstate(std::ios_base::eofbit);
  EXPECT_THROW(ku::sysdep::posix::parse_file_handle(done), std::runtime_error);
}

}  // namespace

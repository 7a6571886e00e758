/*
 * Runs an iostream over a pipe against the real kernel: text goes in and comes back, and the
 * descriptors behind the stream are probed as open or closed. The small tests keep both ends in
 * one stream on one thread, which works because what they write fits in the pipe. The larger ones
 * split the ends between threads or with a child process, since a writer blocks once the pipe is
 * full. A reader meets end of file only when no write end is left open, so the order of closes
 * decides whether a read ends or waits.
 */
#include "ku/process/iopipe.hpp"

#include "fd_probe.hpp"
#include "support/forked.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using ku::process::iopipe;
using ku::process::iopipe_descriptor;
using std::ios_base;

constexpr ios_base::openmode in_out = ios_base::in | ios_base::out;

// Gives the descriptor's text form, read end first; -1 stands for an end the stream does not have,
// so numbers(5, -1) is "5 -1".
std::string numbers(int r, int w) { return std::to_string(r) + " " + std::to_string(w); }

// A pipe split into a reading and a writing stream, each owning its end, for
// transfers larger than the pipe holds (the two sides run on two threads).
struct split_pipe {
  split_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    reader.emplace(iopipe_descriptor(numbers(fds[0], -1)));
    writer.emplace(iopipe_descriptor(numbers(-1, fds[1])));
  }
  // Optional because each stream can be built only once the constructor has the pipe's numbers.
  std::optional<iopipe> reader, writer;
};

std::vector<char> pattern(std::size_t n) {
  std::vector<char> v(n);
  // Each byte depends on its index alone (0, 221, 187 for the first three), so one lost or doubled
  // byte shifts the rest and shows in a comparison.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 7919u) >> 3);
  return v;
}

TEST(Iopipe, LineComesBackThroughTheSamePipe) {
  iopipe p(in_out);
  p << "hello pipe" << std::endl;
  std::string line;
  // The write end is still open, so only the newline lets this return.
  ASSERT_TRUE(std::getline(p, line));
  EXPECT_EQ(line, "hello pipe");
}

TEST(Iopipe, CloseForWriteDeliversPendingOutputBeforeEndOfFile) {
  iopipe p(in_out);
  p << "unflushed";
  p.close_for_write();
  EXPECT_FALSE(p.is_open_for_write());
  std::string word;
  p >> word;
  EXPECT_EQ(word, "unflushed");
  // No whitespace follows the word, so the extraction runs on into the end of the pipe and sets
  // eofbit.
  EXPECT_TRUE(p.eof());
}

TEST(Iopipe, ReadingWritesPendingOutputFirst) {
  iopipe p(in_out);
  // The space ends the word; without it the extraction would wait for more bytes.
  p << "x ";  // no flush
  std::string word;
  p >> word;
  EXPECT_EQ(word, "x");
}

// The read-ahead that was not consumed is dropped when the stream turns to
// writing; the stream itself stays good.
TEST(Iopipe, WritingAfterReadingDropsTheReadAhead) {
  iopipe p(in_out);
  p << "a\nb\n" << std::flush;
  std::string line;
  ASSERT_TRUE(std::getline(p, line));
  EXPECT_EQ(line, "a");
  p << "c\n" << std::flush;
  EXPECT_TRUE(p.good());
  ASSERT_TRUE(std::getline(p, line));
  // "b" was already in the read-ahead when "c" was written, so getting "b" here would mean the old
  // buffer survived.
  EXPECT_EQ(line, "c");
}

TEST(Iopipe, CloseClosesWriteThenReadAndOnlyOnce) {
  iopipe p(in_out);
  // The numbers are noted while the ends are open, to ask the kernel about them after the closes.
  int const r = p.device().handles().read_handle();
  int const w = p.device().handles().write_handle();
  p.close_for_write();
  p.close();
  EXPECT_FALSE(p.is_open_for_read());
  EXPECT_FALSE(fd_probe::is_open(r));
  EXPECT_FALSE(fd_probe::is_open(w));
  p.close();
  EXPECT_FALSE(p.bad());
}

TEST(Iopipe, ReadingAfterCloseForReadMakesTheStreamBad) {
  iopipe p(in_out);
  p.close_for_read();
  std::string s;
  p >> s;
  EXPECT_TRUE(p.bad());

  iopipe q(in_out);
  q.close_for_read();
  // With badbit in the mask the stream rethrows the buffer's own exception, so its text can be
  // checked; without it only the state changes, as for p above.
  q.exceptions(ios_base::badbit);
  EXPECT_THAT([&] { q.get(); }, testing::ThrowsMessage<ku::process::iopipe_error>(
                                    testing::StrEq("read called after close_for_read")));
}

TEST(Iopipe, PositioningFailsThroughTheDevice) {
  {
    iopipe p(in_out);
    EXPECT_EQ(p.tellg(), std::streampos(-1));
    EXPECT_TRUE(p.bad());
  }
  {
    // A seek inside the buffer fails as well. libstdc++'s seekp lets the
    // buffer's exception through instead of setting badbit.
    iopipe p(in_out);
    p << "abc";
    try {
      p.seekp(1);
      EXPECT_TRUE(p.bad());
    } catch (std::logic_error const& e) {
      EXPECT_STREQ(e.what(), "iopipe_device::seek not supported");
    }
  }
  iopipe p(in_out);
  p.exceptions(ios_base::badbit);
  EXPECT_THAT([&] { p.seekg(0); }, testing::ThrowsMessage<std::logic_error>(
                                       testing::StrEq("iopipe_device::seek not supported")));
}

TEST(Iopipe, AFailingFlushMakesTheStreamBadAndStillCloses) {
  // Writing to a descriptor opened read-only fails with EBADF, which makes the flush fail without
  // the SIGPIPE that a pipe with no reader would raise.
  int const read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  iopipe p(iopipe_descriptor(numbers(-1, read_only)));
  EXPECT_FALSE(p.is_open_for_read());
  EXPECT_TRUE(p.is_open_for_write());
  p << "lost";
  p.close_for_write();
  EXPECT_TRUE(p.bad());
  EXPECT_FALSE(p.is_open_for_write());
  EXPECT_FALSE(fd_probe::is_open(read_only));
}

TEST(Iopipe, WriteOnlyStreamFromADescriptorOwnsThatEnd) {
  iopipe owner(in_out);
  auto dev = owner.device();
  int const w = dev.handles().write_handle();
  iopipe_descriptor const d = dev.descriptor(ios_base::out);
  dev.release_write_handle();  // the new stream takes the number over
  {
    iopipe writer(d);
    EXPECT_FALSE(writer.is_open_for_read());
    EXPECT_TRUE(writer.is_open_for_write());
    writer << "via descriptor" << std::endl;
  }
  EXPECT_FALSE(fd_probe::is_open(w));
  std::string line;
  ASSERT_TRUE(std::getline(owner, line));
  EXPECT_EQ(line, "via descriptor");
  // Were the owner's write end still open, this would block instead of returning end of file.
  EXPECT_EQ(owner.get(), std::char_traits<char>::eof());  // all writers gone
}

TEST(Iopipe, PipeStaysOpenWhileADeviceCopyLives) {
  std::optional<ku::process::iopipe_device> held;
  int r = -1, w = -1;
  {
    iopipe p(in_out);
    held.emplace(p.device());
    r = held->handles().read_handle();
    w = held->handles().write_handle();
    p << "kept";  // written by the stream's destruction
  }
  EXPECT_TRUE(fd_probe::is_open(r));
  EXPECT_TRUE(fd_probe::is_open(w));
  {
    iopipe again(*held);
    std::string s;
    // "kept" has no whitespace after it, so the write end must be closed before the extraction can
    // finish.
    again.close_for_write();
    again >> s;
    EXPECT_EQ(s, "kept");
  }
  held.reset();
  EXPECT_FALSE(fd_probe::is_open(r));
}

// Chunk sizes around the buffer's size on both sides: bytes arrive whole and
// in order, through the buffer and around it.
TEST(Iopipe, MixedChunksCrossBetweenThreadsIntact) {
  std::size_t const sizes[] = {1, 4095, 4096, 4097, 100, 70000, 8192, 3, 65536, 12345};
  std::vector<char> data;
  for (int round = 0; round < 3; ++round)
    for (std::size_t n : sizes) {
      // Adding the round shifts every size, so 4095 becomes 4096 and then 4097; the three rounds
      // give 505425 bytes.
      auto const chunk = pattern(n + static_cast<std::size_t>(round));
      data.insert(data.end(), chunk.begin(), chunk.end());
    }
  split_pipe sp;
  std::thread writer([&] {
    std::size_t at = 0, i = 0;
    while (at < data.size()) {
      std::size_t const n = std::min(sizes[i++ % std::size(sizes)], data.size() - at);
      sp.writer->write(data.data() + at, static_cast<std::streamsize>(n));
      at += n;
    }
    sp.writer->close();
  });
  std::vector<char> got(data.size() + 10);
  // Starting at another index than the writer keeps the two sides' chunk boundaries apart: the
  // reader asks for 4097 first, the writer sends 1.
  std::size_t at = 0, i = 3;
  while (sp.reader->good()) {
    std::size_t const n = sizes[i++ % std::size(sizes)];
    if (at + n > got.size()) got.resize(at + n);
    sp.reader->read(got.data() + at, static_cast<std::streamsize>(n));
    // The last read usually comes up short and sets failbit, but gcount still tells how many bytes
    // arrived.
    at += static_cast<std::size_t>(sp.reader->gcount());
  }
  writer.join();
  EXPECT_TRUE(sp.reader->eof());
  EXPECT_FALSE(sp.reader->bad());
  got.resize(at);
  EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
}

TEST(Iopipe, LastByteOfABulkReadCanBePutBack) {
  split_pipe sp;
  auto const data = pattern(20000);
  std::thread writer([&] {
    sp.writer->write(data.data(), static_cast<std::streamsize>(data.size()));
    sp.writer->close();
  });
  std::vector<char> got(data.size());
  sp.reader->read(got.data(), static_cast<std::streamsize>(got.size()));
  // Joined before the assertions, because an early return with a joinable thread would end the
  // process.
  writer.join();
  ASSERT_EQ(sp.reader->gcount(), static_cast<std::streamsize>(data.size()));
  // Even a read larger than the buffer has to leave its last byte there for put-back, or unget
  // fails.
  ASSERT_TRUE(sp.reader->unget());
  // get returns 0 to 255 while char may be negative, hence the cast.
  EXPECT_EQ(sp.reader->get(), static_cast<unsigned char>(data.back()));
}

// Far more than the pipe holds, both ways at once, through a real cat.
TEST(Iopipe, LargeTransferBothWaysThroughACatChild) {
  iopipe to_cat(in_out), from_cat(in_out);
  pid_t const pid = ::fork();
  ASSERT_NE(pid, -1);
  // dup2 leaves 0 and 1 open across exec, while the original pipe numbers are close-on-exec, so
  // cat holds just the two ends it needs.
  if (pid == 0) {
    ::dup2(to_cat.device().handles().read_handle(), 0);
    ::dup2(from_cat.device().handles().write_handle(), 1);
    ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  to_cat.close_for_read();
  // While this process kept a write end of its own, the read loop below would never see end of
  // file.
  from_cat.close_for_write();
  auto const data = pattern(3 * 1024 * 1024 + 17);
  // Writing needs its own thread: once from_cat is full, cat stops reading, and a single thread
  // still writing would block for good.
  std::thread writer([&] {
    for (std::size_t at = 0; at < data.size(); at += 1000)
      to_cat.write(data.data() + at,
                   static_cast<std::streamsize>(std::min<std::size_t>(1000, data.size() - at)));
    to_cat.close();
  });
  std::vector<char> got;
  char buf[7000];
  // The final read gets 2745 of the 7000 bytes asked for and fails, yet its bytes count; the next
  // one gets none and ends the loop.
  while (from_cat.read(buf, sizeof buf) || from_cat.gcount() > 0)
    got.insert(got.end(), buf, buf + from_cat.gcount());
  writer.join();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(to_cat.bad());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// While one thread makes pipes, children started by another see none of them:
// both ends are close-on-exec from the moment they exist.
TEST(Iopipe, PipesBeingMadeNeverLeakIntoAnotherThreadsChild) {
  auto const child_fds = [] {
    // The listing is made after exec, so a close-on-exec descriptor caught by the fork is already
    // gone and does not change the numbers ls itself gets.
    return ku_test::forked([](int fd) {
             ::dup2(fd, 1);
             ::close(fd);
             ::execl("/bin/ls", "ls", "/proc/self/fd", static_cast<char*>(nullptr));
             ::_exit(127);
           })
        .output;
  };
  // What a child gets anyway (ls's own 0, 1, 2 and directory, and whatever
  // the test runner handed us without close-on-exec).
  std::string const baseline = child_fds();
  std::atomic<bool> stop{false};
  std::thread maker([&] {
    while (!stop) iopipe p(in_out);
  });
  std::vector<std::string> leaks;
  // A leak depends on a fork falling between two steps of the maker, hence the repeated tries.
  for (int i = 0; i < 40 && leaks.empty(); ++i) {
    std::string const listing = child_fds();
    if (listing != baseline) leaks.push_back(listing);
  }
  stop = true;
  maker.join();
  // The message is evaluated only when the check fails, so front() is not reached with an empty
  // vector.
  EXPECT_TRUE(leaks.empty()) << "baseline:\n"
                             << baseline << "with pipes being made:\n"
                             << leaks.front();
}

}  // namespace

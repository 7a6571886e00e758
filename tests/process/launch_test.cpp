// The POSIX launcher, checked on real programs and on what the kernel says
// the child got (/proc/<pid>/fd, environ, cwd, status).
#include "in_child.hpp"
#include "ku/process/process.hpp"
#include "ku/process/process_error.hpp"
#include "ku/sysdep/posix/process_impl.hpp"
#include "proc_files.hpp"
#include "test_commands.hpp"

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <boost/variant/get.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
namespace kp = ku::process;

constexpr std::ios_base::openmode both_ways = std::ios_base::in | std::ios_base::out;
using ku::sysdep::posix::process_impl;
using ku_test::child_fds;
using ku_test::in_child;
using ku_test::no_children_left;
using ku_test::slurp;
using ku_test::status_line;

using ku_test::make;
using ku_test::shell;

std::string read_all(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A `sleep 30` child, returned once it sleeps: by then it has opened and
// closed whatever it opens at start-up.
std::unique_ptr<kp::process> sleeper(kp::context ctx) {
  ctx.environment()["LC_ALL"] = "C";
  std::unique_ptr<kp::process> child(new kp::process(make("/bin/sleep", {"30"}), ctx));
  EXPECT_TRUE(ku_test::wait_until_asleep(child->id()));
  return child;
}

// The launch's failure message for `cmd` in `ctx`, with the trace it got.
std::string failure_text(kp::command const& cmd, kp::context const& ctx, int error,
                         std::string const& trace) {
  std::ostringstream text;
  text << "An error occurred while initializing child process: While attempting to execute \""
       << cmd << "\" in " << ctx << ": " << std::strerror(error) << " (trace: " << trace << ")\n";
  return text.str();
}

std::string launch_failure(kp::command const& cmd, kp::context const& ctx) {
  try {
    process_impl::launch(cmd, ctx);
  } catch (kp::process_init_error const& e) {
    return e.what();
  }
  return "launched";
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("ku-launch-%%%%-%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(std::string const& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(Launcher, ExitCodeComesBack) {
  auto impl = process_impl::launch(shell("exit 7"), kp::context());
  auto status = process_impl::wait(impl, true);
  ASSERT_EQ(status.which(), 1);
  EXPECT_EQ(boost::get<kp::detail::exited>(status).code, 7);
}

TEST_F(Launcher, NonBlockingWaitSeesRunningThenEndedThenFailsOnceReaped) {
  kp::iopipe gate(both_ways);
  kp::context ctx;
  ctx.std_in(kp::pipe_from(gate));
  auto impl = process_impl::launch(make("/bin/cat"), ctx);
  EXPECT_EQ(process_impl::wait(impl, false).which(), 0);
  gate.close_for_write();
  // cat ends at end of file; the blocking form waits for it.
  auto status = process_impl::wait(impl, true);
  EXPECT_EQ(status.which(), 1);
  try {
    process_impl::wait(impl, false);
    ADD_FAILURE() << "a reaped child was waited for again";
  } catch (boost::system::system_error const& e) {
    EXPECT_EQ(e.code().value(), ECHILD);
    EXPECT_EQ(std::string(e.what()).rfind("waitpid: ", 0), 0u) << e.what();
  }
}

TEST_F(Launcher, FailuresBeforeExecComeBackWithTheirTrace) {
  fs::create_directories(dir_ / "d");
  struct row {
    char const* what;
    std::function<void(kp::context&)> setup;
    int error;
    std::string trace;
  };
  std::vector<row> const rows = {
      {"missing program", [](kp::context&) {}, ENOENT, "execve\n<fork>\n"},
      {"missing input file", [this](kp::context& c) { c.std_in(kp::read_from_file(path("none"))); },
       ENOENT, "open\nopen_post_fork\nstdin_child_apply\n<fork>\n"},
      {"output into a missing directory",
       [this](kp::context& c) { c.std_out(kp::overwrite_file(path("none/out"))); }, ENOENT,
       "open\nopen_post_fork\nstdout_child_apply\n<fork>\n"},
      {"error output onto a directory",
       [this](kp::context& c) { c.std_err(kp::append_to_file(path("d"))); }, EISDIR,
       "open\nopen_post_fork\nstderr_child_apply\n<fork>\n"},
      {"missing working directory", [this](kp::context& c) { c.directory(path("none")); }, ENOENT,
       "<fork>\n"},
  };
  for (auto const& r : rows) {
    kp::context ctx;
    r.setup(ctx);
    kp::command const cmd = make(
        r.error == ENOENT && r.trace == "execve\n<fork>\n" ? path("no-such-program") : "/bin/true");
    EXPECT_EQ(launch_failure(cmd, ctx), failure_text(cmd, ctx, r.error, r.trace)) << r.what;
    EXPECT_TRUE(no_children_left()) << r.what << ": the failed child was not reaped";
  }
}

// A NUL would cut a C string short in the child: "victim.txt\0.log" passes
// a check for ".log" and would truncate victim.txt. Each is refused before
// anything runs or is opened.
TEST_F(Launcher, EmbeddedNulIsRefusedBeforeAnythingRuns) {
  using namespace std::string_literals;
  std::string const victim = path("victim.txt");
  std::ofstream(victim) << "keep me";
  std::string const cut = victim + "\0.log"s;
  struct row {
    char const* what;
    kp::command cmd;
    std::function<void(kp::context&)> setup;
    std::string text;
  };
  std::vector<row> const rows = {
      {"program name", make("/bin/true\0.sh"s), [](kp::context&) {}, "The program name"},
      {"argument", make("/bin/touch", {victim + "\0x"s}), [](kp::context&) {}, "The argument 1"},
      {"directory", make("/bin/true"),
       [this](kp::context& c) { c.directory(path("") + "\0/tmp"s); }, "The directory"},
      {"input file", make("/bin/true"), [&](kp::context& c) { c.std_in(kp::read_from_file(cut)); },
       "The std_in file path"},
      {"overwritten output file", make("/bin/true"),
       [&](kp::context& c) { c.std_out(kp::overwrite_file(cut)); }, "The std_out file path"},
      {"appended error file", make("/bin/true"),
       [&](kp::context& c) { c.std_err(kp::append_to_file(cut)); }, "The std_err file path"},
      {"environment value", make("/bin/true"),
       [](kp::context& c) { c.environment()["KU_TEST"] = "a\0b"s; },
       "The value of the environment variable KU_TEST"},
  };
  for (auto const& r : rows) {
    kp::context ctx;
    r.setup(ctx);
    EXPECT_EQ(launch_failure(r.cmd, ctx), "An error occurred while initializing child process: " +
                                              r.text + " contains a NUL character.")
        << r.what;
    EXPECT_TRUE(no_children_left()) << r.what;
  }
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_FALSE(fs::exists(victim + ".log"));
}

TEST_F(Launcher, SamePipeForOutputAndErrorFailsAtTheSecondMove) {
  kp::iopipe out(both_ways);
  kp::context ctx;
  ctx.std_out(kp::pipe_to(out)).std_err(kp::pipe_to(out));
  kp::command const cmd = make("/bin/true");
  std::string const text = launch_failure(cmd, ctx);
  EXPECT_NE(
      text.find(std::string(std::strerror(EBADF)) +
                " (trace: dup2_post_fork\nmove_fd_post_fork\nstderr_child_apply\n<fork>\n)\n"),
      std::string::npos)
      << text;
}

TEST_F(Launcher, FailureRecordIsErrnoThenTraceUpToFork) {
  // The record as the child writes it, read raw.
  ku_test::child_result const r = ku_test::forked([](int fd) {
    process_impl::post_fork_context root(fd, "<fork>", nullptr);
    process_impl::post_fork_context stream(root, "stdout_child_apply");
    process_impl::move_fd_post_fork(stream, 1000, 1);  // 1000 is not open
  });
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1);
  int const ebadf = EBADF;
  std::string const expected = std::string(reinterpret_cast<char const*>(&ebadf), sizeof ebadf) +
                               "dup2_post_fork\nmove_fd_post_fork\nstdout_child_apply\n<fork>\n";
  EXPECT_EQ(r.output, expected);
}

TEST_F(Launcher, FileHandleInheritableFlag) {
  int const fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ku::sysdep::posix::set_file_handle_inheritable(fd, true);
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ku::sysdep::posix::set_file_handle_inheritable(fd, false);
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(fd);
  EXPECT_THAT([&] { ku::sysdep::posix::set_file_handle_inheritable(fd, true); },
              testing::ThrowsMessage<boost::system::system_error>(
                  testing::StrEq("fcntl(fd, F_GETFD): " + std::string(std::strerror(EBADF)))));
}

TEST_F(Launcher, ChildKeepsExactlyStandardStreamsInheritedHandlesAndPipeEnds) {
  int const stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec, not kept
  int const kept = ::open("/dev/null", O_RDONLY);   // kept
  int const kept_cloexec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // kept, but execve closes it
  kp::iopipe shared(both_ways);
  kp::context ctx;
  ctx.inherited_handles().insert(kept);
  ctx.inherited_handles().insert(kept_cloexec);
  ctx.inherit_pipe(shared, std::ios_base::in);
  int const read_end = shared.device().handles().read_handle();
  int const write_end = shared.device().handles().write_handle();
  auto child = sleeper(ctx);
  EXPECT_EQ(child_fds(child->id()), (std::set<int>{0, 1, 2, kept, read_end}));
  // The parent's read end went to the child; its write end stays.
  EXPECT_FALSE(shared.is_open_for_read());
  EXPECT_TRUE(shared.is_open_for_write());
  EXPECT_NE(::fcntl(write_end, F_GETFD), -1);
  child->kill();
  child->join();
  ::close(stray);
  ::close(kept);
  ::close(kept_cloexec);
}

TEST_F(Launcher, HighDescriptorsAreClosedWhateverTheLimit) {
  std::string const out = in_child([] {
    // As high as this machine lets the soft limit go (2^20 where allowed).
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1u << 20);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("cannot raise the limit");
    int const fd = ::open("/dev/null", O_RDONLY);
    int const high = ::dup2(fd, static_cast<int>(limit.rlim_cur) - 1);
    int const beyond = ::dup2(fd, 5000);
    // A descriptor above the soft limit: a sweep bounded by the table size misses it.
    limit.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    auto child = sleeper(kp::context());
    std::set<int> const fds = child_fds(child->id());
    child->kill();
    child->join();
    std::ostringstream text;
    for (int n : fds) text << n << " ";
    return (high > 0 && beyond > 0 ? "" : "dup failed ") + text.str();
  });
  EXPECT_EQ(out, "0 1 2 ");
}

TEST_F(Launcher, EnvironmentAndDirectoryAreTheContexts) {
  kp::context ctx;
  ctx.environment().clear();
  ctx.environment()["B"] = "x=y";
  ctx.environment()["A"] = "1";
  ctx.environment()["EMPTY"] = "";
  ctx.directory(dir_.string());
  kp::process child(make("/bin/sleep", {"30"}), ctx);
  ASSERT_TRUE(ku_test::wait_until_asleep(child.id()));
  std::string const pid = std::to_string(child.id());
  EXPECT_EQ(slurp("/proc/" + pid + "/environ"), std::string("A=1\0B=x=y\0EMPTY=\0", 17));
  EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/cwd"), fs::canonical(dir_));
  child.kill();
  child.join();
}

TEST_F(Launcher, RelativeNamesResolveInTheContextsDirectory) {
  {
    std::ofstream tool(path("tool"));
    tool << "#!/bin/sh\necho \"ran in $(pwd)\"\n";
  }
  ::chmod(path("tool").c_str(), 0755);
  kp::context ctx;
  ctx.directory(dir_.string()).std_out(kp::overwrite_file("out.txt"));
  kp::process child(make("./tool"), ctx);
  EXPECT_EQ(child.exit_status(), 0);
  EXPECT_EQ(slurp(path("out.txt")), "ran in " + fs::canonical(dir_).string() + "\n");
}

TEST_F(Launcher, FileRedirections) {
  std::string const file = path("log");
  { std::ofstream(file) << "old contents\n"; }
  auto run = [](std::string const& script, kp::context const& ctx) {
    kp::process child(shell(script), ctx);
    return child.exit_status();
  };
  kp::context truncating;
  truncating.std_out(kp::overwrite_file(file));
  EXPECT_EQ(run("echo one", truncating), 0);
  EXPECT_EQ(slurp(file), "one\n");
  kp::context appending;
  appending.std_out(kp::append_to_file(file)).std_err(kp::append_to_file(file));
  EXPECT_EQ(run("echo two; echo three >&2", appending), 0);
  EXPECT_EQ(slurp(file), "one\ntwo\nthree\n");
  kp::context reading;
  reading.std_in(kp::read_from_file(file)).std_out(kp::append_to_file(path("copy")));
  EXPECT_EQ(run("cat", reading), 0);
  EXPECT_EQ(slurp(path("copy")), "one\ntwo\nthree\n");
  // New files get 0644 less the umask.
  mode_t const mask = ::umask(027);
  kp::context creating;
  creating.std_out(kp::overwrite_file(path("new")));
  EXPECT_EQ(run("true", creating), 0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  kp::context discarding;
  discarding.std_out(kp::discard()).std_err(kp::discard());
  EXPECT_EQ(
      run("echo gone; echo gone >&2; test \"$(readlink /proc/$$/fd/1)\" = /dev/null", discarding),
      0);
}

TEST_F(Launcher, MergedErrorKeepsTheChildsOrder) {
  kp::iopipe out(both_ways);
  kp::context ctx;
  ctx.std_out(kp::pipe_to(out)).std_err(kp::merge_with_stdout());
  kp::process child(shell("echo a; echo b >&2; echo c"), ctx);
  EXPECT_TRUE(out.is_open_for_read());
  EXPECT_FALSE(out.is_open_for_write());
  EXPECT_EQ(read_all(out), "a\nb\nc\n");
  EXPECT_EQ(child.exit_status(), 0);
}

TEST_F(Launcher, PipesBothWaysThroughCat) {
  kp::iopipe to_child(both_ways), from_child(both_ways);
  kp::context ctx;
  ctx.std_in(kp::pipe_from(to_child)).std_out(kp::pipe_to(from_child));
  kp::process child(make("/bin/cat"), ctx);
  to_child << "first line\nsecond line\n";
  to_child.close_for_write();
  EXPECT_EQ(read_all(from_child), "first line\nsecond line\n");
  EXPECT_EQ(child.exit_status(), 0);
}

TEST_F(Launcher, PipeAsOutputAndInheritedKeepsBothNumbers) {
  kp::iopipe out(both_ways);
  kp::context ctx;
  ctx.std_out(kp::pipe_to(out));
  std::string const descriptor = ctx.inherit_pipe(out, std::ios_base::out);
  std::string const write_end = descriptor.substr(descriptor.find(' ') + 1);
  kp::process child(shell("echo on stdout; echo on its own number >&" + write_end), ctx);
  EXPECT_EQ(read_all(out), "on stdout\non its own number\n");
  EXPECT_EQ(child.exit_status(), 0);
}

TEST_F(Launcher, FailedCloseAfterForkLeavesNoChildBehind) {
  // Two pipe objects own the same read end: the second close after the fork
  // fails. The caller gets that error and no handle, so the child, which
  // started, must not outlive the launch.
  kp::iopipe first(both_ways);
  int const read_end = first.device().handles().read_handle();
  kp::iopipe second(kp::iopipe_descriptor(std::to_string(read_end) + " -1"));
  kp::context ctx;
  ctx.std_in(kp::pipe_from(first));
  ctx.inherit_pipe(second, std::ios_base::in);
  EXPECT_THAT([&] { process_impl::launch(make("/bin/sleep", {"30"}), ctx); },
              testing::ThrowsMessage<kp::iopipe_close_error>(testing::HasSubstr("close_for_read")));
  EXPECT_TRUE(no_children_left());
  second.device().release_read_handle();
}

// A raw pipe whose ends are moved to the given numbers, close-on-exec.
kp::iopipe pipe_on(int read_number, int write_number) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  ::dup3(fds[0], read_number, O_CLOEXEC);
  ::dup3(fds[1], write_number, O_CLOEXEC);
  for (int fd : fds)
    if (fd != read_number && fd != write_number) ::close(fd);
  return kp::iopipe(
      kp::iopipe_descriptor(std::to_string(read_number) + " " + std::to_string(write_number)));
}

TEST_F(Launcher, PipeEndsOnStandardNumbersOfAnotherStream) {
  // A parent whose standard descriptors hold pipe ends. Each row gives the
  // input pipe's read and write ends, then the output pipe's.
  struct numbers {
    char const* what;
    int in_read, in_write, out_read, out_write;
  };
  numbers const rows[] = {
      // Setting up stdin must not overwrite the end that is to become stdout.
      {"input read end on 1, output write end on 0", 1, 50, 60, 0},
      // The output end on 2 is moved off it to the lowest free number, 3,
      // which held the input pipe's write end until the sweep closed it: the
      // input's set-up must not close that number again.
      {"output write end on 2, input write end on 3", 20, 3, 30, 2},
  };
  for (numbers const& row : rows) {
    std::string const out = in_child([&row] {
      kp::iopipe input = pipe_on(row.in_read, row.in_write);
      kp::iopipe output = pipe_on(row.out_read, row.out_write);
      kp::context ctx;
      ctx.std_in(kp::pipe_from(input)).std_out(kp::pipe_to(output));
      kp::process child(shell("read line; echo \"got $line\""), ctx);
      input << "hello\n";
      input.close_for_write();
      std::string const got = read_all(output);
      return got + "status " + std::to_string(child.exit_status());
    });
    EXPECT_EQ(out, "got hello\nstatus 0") << row.what;
  }
}

TEST_F(Launcher, ClosedPipeEndIsRefusedEvenWhenItsNumberIsTakenAgain) {
  kp::iopipe out(both_ways);
  int const write_end = out.device().handles().write_handle();
  out.close_for_write();
  // Another file now holds the old number; the child must not get it as stdout.
  int const other = ::open(path("secret").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(other, write_end);
  kp::context ctx;
  ctx.std_out(kp::pipe_to(out));
  try {
    process_impl::launch(shell("echo leaked"), ctx);
    ADD_FAILURE() << "a closed pipe end was handed over";
  } catch (boost::system::system_error const& e) {
    EXPECT_EQ(e.code().value(), EBADF);
    EXPECT_EQ(std::string(e.what()), "fcntl(fd, F_GETFD): " + std::string(std::strerror(EBADF)));
  }
  ::close(other);
  EXPECT_EQ(slurp(path("secret")), "");
  EXPECT_TRUE(no_children_left());
}

TEST_F(Launcher, HandedOverEndsStayCloseOnExecInTheParent) {
  // A fork that fails (no process left to the user) shows the parent's ends
  // as the launch left them: still open, still close-on-exec, so no other
  // thread's child could have inherited them meanwhile.
  std::string const report = in_child([] {
    kp::iopipe out(both_ways), shared(both_ways);
    kp::context ctx;
    ctx.std_out(kp::pipe_to(out));
    ctx.inherit_pipe(shared, std::ios_base::in | std::ios_base::out);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("cannot drop root");
    rlimit no_processes{0, 0};
    ::setrlimit(RLIMIT_NPROC, &no_processes);
    std::string text;
    try {
      process_impl::launch(make("/bin/true"), ctx);
      text = "launched";
    } catch (boost::system::system_error const& e) {
      text = e.what();
    }
    for (int fd : {out.device().handles().write_handle(), shared.device().handles().read_handle(),
                   shared.device().handles().write_handle()}) {
      int const flags = ::fcntl(fd, F_GETFD);
      text += flags == -1 ? " closed" : (flags & FD_CLOEXEC) ? " cloexec" : " inheritable";
    }
    return text;
  });
  EXPECT_EQ(report, "fork: " + std::string(std::strerror(EAGAIN)) + " cloexec cloexec cloexec");
}

TEST_F(Launcher, ChildStartsWithEmptyMaskAndDefaultSigpipe) {
  std::string const out = in_child([] {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);  // other ignored signals stay ignored, as for nohup
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    kp::process child(make("/bin/sleep", {"30"}), kp::context());
    std::string const text =
        status_line(child.id(), "SigBlk") + "|" + status_line(child.id(), "SigIgn");
    child.terminate();  // would not end a child that inherited the blocked SIGTERM
    return text + "|" + std::to_string(child.exit_status());
  });
  // SIGHUP is bit 0 of the ignored set; SIGPIPE (bit 12) must not be in it.
  EXPECT_EQ(out, "0000000000000000|0000000000000001|15");
}

// Written by the handler: a run in a child that shares our memory would
// show here.
std::atomic<int> usr1_runs{0};
void count_usr1(int) { ++usr1_runs; }

TEST_F(Launcher, NoHandlerOfTheParentRunsInTheChild) {
  // The child blocks opening a FIFO for its input when a signal that this
  // process handles reaches it: the handler must not run there (it would
  // count here, or take the signal so that the child runs /bin/true); the
  // signal stays pending and, with default handling, ends the child. The
  // child's reset of its handlers leaves ours installed.
  std::string const fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string const out = in_child([&fifo] {
    ::signal(SIGUSR1, count_usr1);
    std::string const children =
        "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::getpid()) + "/children";
    std::thread signaller([&children, &fifo] {
      int pid = 0;
      while (pid == 0) {
        std::istringstream(slurp(children)) >> pid;
        if (pid == 0) std::this_thread::yield();
      }
      ::kill(pid, SIGUSR1);
      int const writer = ::open(fifo.c_str(), O_WRONLY);  // lets the child's open finish
      ::close(writer);
    });
    kp::context ctx;
    ctx.std_in(kp::read_from_file(fifo));
    kp::process child(make("/bin/true"), ctx);
    signaller.join();
    std::string text = std::to_string(child.exit_status()) + " " + std::to_string(usr1_runs);
    ::raise(SIGUSR1);
    return text + " " + std::to_string(usr1_runs);
  });
  EXPECT_EQ(out, std::to_string(SIGUSR1) + " 0 1")
      << "status, then runs of the handler before and after raising the signal here";
}

TEST_F(Launcher, AsAnotherUserNeedsRoot) {
  std::string const out = in_child([] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("cannot drop root");
    kp::context ctx;
    ctx.user("nobody", "whatever");
    try {
      process_impl::launch(make("/bin/true"), ctx);
      return std::string("launched");
    } catch (kp::process_init_error const& e) {
      return std::string(e.what()) + (no_children_left() ? "" : " (a child was made)");
    }
  });
  EXPECT_EQ(out,
            "An error occurred while initializing child process: "
            "To create a process as a user, the calling user has to be root.");
}

void on_usr1(int) {}

TEST_F(Launcher, InterruptedReadDoesNotTurnFailureIntoSuccess) {
  // The child blocks opening a FIFO for its input while signals without
  // SA_RESTART keep interrupting the parent's read of the error pipe; then
  // its output file cannot be opened.
  std::string const fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_usr1;
  struct sigaction previous;
  ::sigaction(SIGUSR1, &action, &previous);
  pthread_t const launcher = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    for (int i = 0; i < 50 && !done; ++i) {
      ::pthread_kill(launcher, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    int const writer = ::open(fifo.c_str(), O_WRONLY);  // lets the child's open finish
    while (!done) {
      ::pthread_kill(launcher, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(writer);
  });
  kp::context ctx;
  ctx.std_in(kp::read_from_file(fifo)).std_out(kp::overwrite_file(path("none/out")));
  std::string const text = launch_failure(make("/bin/true"), ctx);
  done = true;
  interrupter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_NE(text.find("(trace: open\nopen_post_fork\nstdout_child_apply\n<fork>\n)"),
            std::string::npos)
      << text;
}

}  // namespace

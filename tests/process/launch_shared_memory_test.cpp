// The launched child runs in this process's address space until execve: it
// must write nothing this process reads. No fork handler of ours runs there
// (for caught signals see launch_test.cpp), a failing child leaves even the
// launching thread's errno alone, launches from several threads under
// caught signals all come back right, and where the kernel refuses such a
// child a fork serves.
// Changes signal dispositions and fork handlers, so it has its own
// executable; the seccomp filter goes into a forked test process.
#include "in_child.hpp"
#include "ku/process/process.hpp"
#include "ku/process/process_error.hpp"
#include "proc_files.hpp"
#include "test_commands.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
namespace kp = ku::process;
using ku_test::make;

// Written by our handlers: a run in the child would show here, in the
// memory it shares with us.
std::atomic<int> signal_runs{0};
void count_signal(int) { ++signal_runs; }

std::atomic<int> fork_handler_runs{0};
bool const fork_handlers = [] {
  auto const count = [] { ++fork_handler_runs; };
  ::pthread_atfork(count, count, count);
  return true;
}();

void catch_signal(int number, int flags) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = count_signal;
  action.sa_flags = flags;
  ASSERT_EQ(::sigaction(number, &action, nullptr), 0);
}

std::string launch_failure(kp::command const& cmd, kp::context const& ctx = kp::context()) {
  try {
    kp::process child(cmd, ctx);
    return "launched, status " + std::to_string(child.exit_status());
  } catch (kp::process_init_error const& e) {
    return e.what();
  }
}

class launch_shared_memory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("ku-shared-%%%%-%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(std::string const& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(launch_shared_memory, NoForkHandlerRunsForALaunch) {
  ASSERT_TRUE(fork_handlers);
  kp::process child(make("/bin/true"));
  EXPECT_EQ(child.exit_status(), 0);
  EXPECT_NE(launch_failure(make(path("none"))), "");
  EXPECT_EQ(fork_handler_runs, 0);
}

TEST_F(launch_shared_memory, FailingChildLeavesEvenTheLaunchingThreadsErrnoAlone) {
  // A failing call in a C library wrapper sets errno, which in a child that
  // shares our memory is this thread's. Nothing of the launch's own parent
  // side fails here, so errno must come back as it was.
  struct row {
    char const* what;
    kp::command cmd;
    std::function<void(kp::context&)> setup;
  };
  std::vector<row> const rows = {
      {"execve", make(path("none")), [](kp::context&) {}},
      {"chdir", make("/bin/true"), [this](kp::context& c) { c.directory(path("none")); }},
      {"open", make("/bin/true"),
       [this](kp::context& c) { c.std_out(kp::overwrite_file(path("none/x"))); }},
  };
  for (auto const& r : rows) {
    kp::context ctx;
    r.setup(ctx);
    errno = EDOM;
    std::string const text = launch_failure(r.cmd, ctx);
    int const after = errno;
    EXPECT_NE(text.find("(trace: "), std::string::npos) << r.what << ": " << text;
    EXPECT_EQ(after, EDOM) << r.what << ": errno became " << std::strerror(after);
  }
}

TEST_F(launch_shared_memory, LaunchesFromSeveralThreadsUnderCaughtSignals) {
  // Launches that succeed and fail, from several threads, while another
  // thread keeps sending this process a signal it catches.
  catch_signal(SIGUSR2, SA_RESTART);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int rounds = 40;
#else
  constexpr int rounds = 200;
#endif
  std::atomic<bool> stop{false};
  std::thread signaller([&stop] {
    while (!stop) {
      ::kill(::getpid(), SIGUSR2);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::atomic<int> wrong{0};
  std::string const missing = path("none");
  std::vector<std::thread> launchers;
  for (int t = 0; t < 4; ++t) {
    launchers.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        if ((i + t) % 2 == 0) {
          kp::process child(ku_test::shell("exit " + std::to_string(i % 7)));
          if (child.exit_status() != i % 7) ++wrong;
        } else if (launch_failure(make(missing)).find("(trace: execve\n<fork>\n)") ==
                   std::string::npos) {
          ++wrong;
        }
      }
    });
  }
  for (auto& l : launchers) l.join();
  stop = true;
  signaller.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(signal_runs, 0);
  EXPECT_TRUE(ku_test::no_children_left());
}

// clone with CLONE_VM and CLONE_VFORK answers ENOSYS, as under a sandbox that
// allows only plain forks.
bool refuse_shared_memory_children() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, CLONE_VM | CLONE_VFORK),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CLONE_VM | CLONE_VFORK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(launch_shared_memory, ForkServesWhereTheKernelRefusesASharedMemoryChild) {
  std::string const missing = path("none");
  std::string const out = ku_test::in_child([&missing] {
    if (!refuse_shared_memory_children()) return std::string("no seccomp");
    fork_handler_runs = 0;
    kp::process child(ku_test::shell("exit 7"));
    std::string text = std::to_string(child.exit_status());
    text += launch_failure(make(missing)).find("(trace: execve\n<fork>\n)") != std::string::npos
                ? " failure reported"
                : " failure lost";
    // fork ran the fork handlers: here, before and after, twice per launch.
    return text + " " + std::to_string(fork_handler_runs);
  });
  if (out == "no seccomp") GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(out, "7 failure reported 4");
}

}  // namespace

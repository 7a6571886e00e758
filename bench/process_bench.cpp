// Launching /bin/true and waiting for it: our launcher against Boost.Process
// and against a bare fork/execve/waitpid, and our launcher with a small and
// a large open-file limit (the closing sweep must not grow with it).
#include "ku/process/process.hpp"

#include <benchmark/benchmark.h>
#include <boost/process/child.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace {

namespace kp = ku::process;

void launch_and_wait(benchmark::State& state) {
  kp::command const cmd("/bin/true");
  kp::context const ctx;
  for (auto _ : state) {
    kp::process child(cmd, ctx);
    benchmark::DoNotOptimize(child.exit_status());
  }
}
BENCHMARK(launch_and_wait)->Name("ku_process/true")->UseRealTime();

void boost_process(benchmark::State& state) {
  for (auto _ : state) {
    boost::process::child child("/bin/true");
    child.wait();
    benchmark::DoNotOptimize(child.exit_code());
  }
}
BENCHMARK(boost_process)->Name("anchor_boost_process/true")->UseRealTime();

void bare_fork_exec(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t const pid = ::fork();
    if (pid == 0) {
      ::execve(argv[0], argv, environ);
      ::_exit(127);
    }
    int status;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(bare_fork_exec)->Name("anchor_bare_fork_execve/true")->UseRealTime();

// The argument is the soft open-file limit asked for; the machine's hard
// limit caps it (2^20 where the hard limit allows).
void launch_with_limit(benchmark::State& state) {
  rlimit saved;
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit limit = saved;
  limit.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(state.range(0)), saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  state.counters["limit"] = static_cast<double>(limit.rlim_cur);
  kp::command const cmd("/bin/true");
  kp::context const ctx;
  for (auto _ : state) {
    kp::process child(cmd, ctx);
    benchmark::DoNotOptimize(child.exit_status());
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}
BENCHMARK(launch_with_limit)->Name("ku_process/true/open_file_limit")->Arg(1024)->Arg(1 << 20)->UseRealTime();

}  // namespace

// Launching /bin/true and waiting for it, from a parent with 0, 1 GiB and
// 4 GiB resident: our launcher against glibc's posix_spawn, Boost.Process
// and a bare fork/execve/waitpid. A launch must cost the same however large
// the parent (fork copies its page tables). Also our launcher with a small
// and a large open-file limit (the closing sweep must not grow with it).
//
// The benchmarks run size by size, so at most one ballast is resident.
#include "ku/process/process.hpp"

#include <benchmark/benchmark.h>
#include <boost/process/child.hpp>

#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>

extern char** environ;

namespace {

namespace kp = ku::process;

// Touched memory that makes the parent large.
class ballast {
 public:
  void resize(std::size_t gib) {
    std::size_t const bytes = gib << 30;
    if (bytes == size_) return;
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
    if (bytes == 0) return;
    void* const p =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<char*>(p);
    size_ = bytes;
    long const page = ::sysconf(_SC_PAGESIZE);
    for (std::size_t i = 0; i < size_; i += static_cast<std::size_t>(page)) data_[i] = 1;
  }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

ballast resident;

// Sets the parent's size from the benchmark's argument, in GiB.
bool grow_parent(benchmark::State& state) {
  resident.resize(static_cast<std::size_t>(state.range(0)));
  state.counters["resident_GiB"] = static_cast<double>(resident.size() >> 30);
  if (resident.size() >> 30 == static_cast<std::size_t>(state.range(0))) return true;
  state.SkipWithError("cannot make the parent that large");
  return false;
}

void ours(benchmark::State& state) {
  if (!grow_parent(state)) return;
  kp::command const cmd("/bin/true");
  kp::context const ctx;
  for (auto _ : state) {
    kp::process child(cmd, ctx);
    benchmark::DoNotOptimize(child.exit_status());
  }
}

void posix_spawn_anchor(benchmark::State& state) {
  if (!grow_parent(state)) return;
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn");
      return;
    }
    int status;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}

void boost_process_anchor(benchmark::State& state) {
  if (!grow_parent(state)) return;
  for (auto _ : state) {
    boost::process::child child("/bin/true");
    child.wait();
    benchmark::DoNotOptimize(child.exit_code());
  }
}

void bare_fork_exec_anchor(benchmark::State& state) {
  if (!grow_parent(state)) return;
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

bool const registered = [] {
  for (int gib : {0, 1, 4}) {
    benchmark::RegisterBenchmark("ku_process/true", ours)->Arg(gib)->UseRealTime();
    benchmark::RegisterBenchmark("anchor_posix_spawn/true", posix_spawn_anchor)
        ->Arg(gib)
        ->UseRealTime();
    benchmark::RegisterBenchmark("anchor_boost_process/true", boost_process_anchor)
        ->Arg(gib)
        ->UseRealTime();
    benchmark::RegisterBenchmark("anchor_bare_fork_execve/true", bare_fork_exec_anchor)
        ->Arg(gib)
        ->UseRealTime();
  }
  return true;
}();

// The argument is the soft open-file limit asked for; the machine's hard
// limit caps it (2^20 where the hard limit allows).
void launch_with_limit(benchmark::State& state) {
  resident.resize(0);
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
BENCHMARK(launch_with_limit)
    ->Name("ku_process/true/open_file_limit")
    ->Arg(1024)
    ->Arg(20000)
    ->Arg(1 << 20)
    ->UseRealTime();

}  // namespace

// Pipe stream throughput: 64 MiB from one thread to another through an
// iopipe on each end, against plain read/write on the same kind of pipe with
// the same chunk size (the anchor). Goal: at least 0.8x the anchor.
// Chunks of a buffer's size or more go straight to the pipe; 256-byte chunks
// show the buffered path, where the stream makes one call per 4096 bytes.
#include "ku/process/iopipe.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t total_bytes = 64u << 20;

struct raw_pipe {
  raw_pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  }
  int fds[2];
};

void BM_PlainReadWrite(benchmark::State& state) {
  std::size_t const chunk = static_cast<std::size_t>(state.range(0));
  std::vector<char> out(chunk, 'x'), in(chunk);
  for (auto _ : state) {
    raw_pipe p;
    std::thread writer([&] {
      for (std::size_t sent = 0; sent < total_bytes;) {
        ssize_t n = ::write(p.fds[1], out.data(), std::min(chunk, total_bytes - sent));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(p.fds[1]);
    });
    std::size_t got = 0;
    for (ssize_t n; (n = ::read(p.fds[0], in.data(), chunk)) > 0;)
      got += static_cast<std::size_t>(n);
    writer.join();
    ::close(p.fds[0]);
    if (got != total_bytes) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes));
}

void BM_IopipeStream(benchmark::State& state) {
  std::size_t const chunk = static_cast<std::size_t>(state.range(0));
  std::vector<char> out(chunk, 'x'), in(chunk);
  for (auto _ : state) {
    raw_pipe p;
    ku::process::iopipe reader(ku::process::iopipe_descriptor(std::to_string(p.fds[0]) + " -1"));
    ku::process::iopipe writer(ku::process::iopipe_descriptor("-1 " + std::to_string(p.fds[1])));
    std::thread t([&] {
      for (std::size_t sent = 0; sent < total_bytes; sent += chunk)
        writer.write(out.data(), static_cast<std::streamsize>(std::min(chunk, total_bytes - sent)));
      writer.close();
    });
    std::size_t got = 0;
    while (reader.read(in.data(), static_cast<std::streamsize>(chunk)) || reader.gcount() > 0)
      got += static_cast<std::size_t>(reader.gcount());
    t.join();
    if (got != total_bytes) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes));
}

}  // namespace

BENCHMARK(BM_PlainReadWrite)
    ->Arg(256)
    ->Arg(4096)
    ->Arg(65536)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IopipeStream)
    ->Arg(256)
    ->Arg(4096)
    ->Arg(65536)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

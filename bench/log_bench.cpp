// Diagnostic logging beside bare Boost.Log and spdlog, in one binary.
//
// Refused: a record whose event type is not selected (file sink attached)
// against a record refused by a bare Boost.Log core filter and against
// spdlog's disabled-level check.
// Accepted: batches of records written end to end into a file, on 1 and 4
// threads (the batch ends when the file holds them all), against a bare
// Boost.Log asynchronous text-file sink with the same fields and against
// spdlog's asynchronous file logger, which flushes every record as ours and
// Boost.Log's reach the file.
// Latency: the time from the last record of a burst (1 record into an idle
// sink, or a batch) until the file holds it, watched from outside.
#include "ku/log/admin.hpp"
#include "ku/log/diagnostic_logger.hpp"

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/expressions/formatters/date_time.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/thread/thread.hpp>

#ifdef KU_BENCH_HAVE_SPDLOG
#include <spdlog/async.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace blog = boost::log;
namespace expr = boost::log::expressions;

constexpr int batch_size = 10000;

std::string scratch_file(char const* name) {
  return "/tmp/ku_log_bench_" + std::to_string(::getpid()) + "_" + name;
}

// Returns once the file `fd` ends with `last_line`, polling without pause.
void wait_for_last_line(int fd, std::string const& last_line) {
  off_t seen = -1;
  char tail[256];
  for (;;) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size != seen) {
      seen = st.st_size;
      auto const want = static_cast<off_t>(last_line.size());
      if (seen >= want && ::pread(fd, tail, last_line.size(), seen - want) == want &&
          std::memcmp(tail, last_line.data(), last_line.size()) == 0)
        return;
    }
  }
}

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The administrator, made once; each benchmark sets the selection and the
// destination it needs.
ku::log::admin& the_admin() {
  static ku::log::admin* const a = [] {
    ::unsetenv("QZ_DIAGNOSTIC_SPEC");
    return new ku::log::admin;
  }();
  return *a;
}

void BM_DiagnosticRefused(benchmark::State& state) {
  static ku::log::diagnostic_logger lg("bench");
  if (state.thread_index() == 0) {
    the_admin().set_specification("info");
    the_admin().set_destination("file=" + scratch_file("refused.log"));
  }
  int i = 0;
  for (auto _ : state) KU_LOG(lg, ku::log::debug) << "refused " << ++i;
  if (state.thread_index() == 0) {
    the_admin().set_destination("");
    ::unlink(scratch_file("refused.log").c_str());
  }
}
BENCHMARK(BM_DiagnosticRefused)->Threads(1)->Threads(4);

// The same test without the macro's inline check: open_record alone.
void BM_DiagnosticRefusedOpenRecord(benchmark::State& state) {
  static ku::log::diagnostic_logger lg("bench");
  the_admin().set_specification("info");
  for (auto _ : state) benchmark::DoNotOptimize(lg.open_record(ku::log::debug));
}
BENCHMARK(BM_DiagnosticRefusedOpenRecord);

using boost_logger =
    blog::sources::severity_channel_logger_mt<ku::log::logging_event_types, std::string>;

// A bare core: the common attributes, one sink, and a core filter that
// refuses debug records.
void BM_BoostCoreRefused(benchmark::State& state) {
  static boost_logger lg(blog::keywords::channel = std::string("bench"));
  auto core = blog::core::get();
  if (state.thread_index() == 0) {
    the_admin().set_specification("none");
    core->set_filter(expr::attr<ku::log::logging_event_types>("Severity") != ku::log::debug);
  }
  int i = 0;
  for (auto _ : state) BOOST_LOG_SEV(lg, ku::log::debug) << "refused " << ++i;
  if (state.thread_index() == 0) core->reset_filter();
}
BENCHMARK(BM_BoostCoreRefused)->Threads(1)->Threads(4);

#ifdef KU_BENCH_HAVE_SPDLOG
void BM_SpdlogDisabled(benchmark::State& state) {
  static std::shared_ptr<spdlog::logger> const lg = [] {
    auto made = spdlog::basic_logger_mt("bench_disabled", scratch_file("spdlog_disabled.log"));
    made->set_level(spdlog::level::info);
    return made;
  }();
  int i = 0;
  for (auto _ : state) lg->debug("refused {}", ++i);
}
BENCHMARK(BM_SpdlogDisabled)->Threads(1)->Threads(4);
#endif

// Libraries construct loggers freely: once the administrator exists this
// takes no process-wide lock.
void BM_LoggerConstruction(benchmark::State& state) {
  the_admin();
  for (auto _ : state) {
    ku::log::diagnostic_logger lg("construct");
    benchmark::DoNotOptimize(&lg);
  }
}
BENCHMARK(BM_LoggerConstruction)->Threads(1)->Threads(8);

// With several threads, thread 0 sets up before the timed loop and tears
// down after it; the other threads' loops start and end with its.
void BM_DiagnosticToFile(benchmark::State& state) {
  static ku::log::diagnostic_logger lg("bench");
  std::string const file = scratch_file("accepted.log");
  if (state.thread_index() == 0) {
    the_admin().set_specification("info");
    the_admin().set_destination("file=" + file);
  }
  auto core = the_admin().core();
  for (auto _ : state) {
    for (int i = 0; i < batch_size; ++i) KU_LOG(lg, ku::log::info) << "accepted record " << i;
    core->flush();  // waits until the sink's thread has written them all
  }
  state.SetItemsProcessed(state.iterations() * batch_size);
  if (state.thread_index() == 0) {
    the_admin().set_destination("");
    ::unlink(file.c_str());
  }
}
BENCHMARK(BM_DiagnosticToFile)
    ->Unit(benchmark::kMillisecond)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

// From the last record of a burst of state.range(0) until the file holds it.
void BM_DiagnosticLatency(benchmark::State& state) {
  static ku::log::diagnostic_logger lg("bench");
  std::string const file = scratch_file("latency.log");
  the_admin().set_specification("info");
  the_admin().set_destination("file=" + file);
  lg.write(ku::log::info, "open");
  the_admin().core()->flush();
  int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  long burst = 0;
  for (auto _ : state) {
    ++burst;
    for (long i = 1; i < state.range(0); ++i)
      KU_LOG(lg, ku::log::info) << "burst " << burst << ' ' << i;
    KU_LOG(lg, ku::log::info) << "last of " << burst;
    auto const start = clock_type::now();
    wait_for_last_line(fd, " last of " + std::to_string(burst) + "\n");
    state.SetIterationTime(seconds_since(start));
  }
  ::close(fd);
  the_admin().set_destination("");
  ::unlink(file.c_str());
}
BENCHMARK(BM_DiagnosticLatency)
    ->Arg(1)
    ->Arg(batch_size)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_BoostAsyncTextFile(benchmark::State& state) {
  static boost_logger lg(blog::keywords::channel = std::string("bench"));
  using sink_t = blog::sinks::asynchronous_sink<blog::sinks::text_file_backend>;
  static boost::shared_ptr<sink_t> sink;
  std::string const file = scratch_file("boost_accepted.log");
  auto core = blog::core::get();
  if (state.thread_index() == 0) {
    the_admin().set_specification("none");
    sink = boost::make_shared<sink_t>();
    sink->locked_backend()->set_file_name_pattern(file);
    sink->locked_backend()->auto_flush(true);
    sink->set_formatter(expr::stream << expr::attr<unsigned int>("LineID") << ' '
                                     << expr::format_date_time<boost::posix_time::ptime>(
                                            "TimeStamp", "%Y-%b-%d %H:%M:%S.%f")
                                     << ' ' << expr::attr<boost::thread::id>("ThreadID") << ' '
                                     << expr::attr<std::string>("Channel") << ' '
                                     << expr::attr<ku::log::logging_event_types>("Severity") << ' '
                                     << expr::smessage);
    core->add_sink(sink);
  }
  for (auto _ : state) {
    for (int i = 0; i < batch_size; ++i)
      BOOST_LOG_SEV(lg, ku::log::info) << "accepted record " << i;
    core->flush();
  }
  state.SetItemsProcessed(state.iterations() * batch_size);
  if (state.thread_index() == 0) {
    core->remove_sink(sink);
    sink->stop();
    sink->flush();
    sink.reset();
    ::unlink(file.c_str());
  }
}
BENCHMARK(BM_BoostAsyncTextFile)
    ->Unit(benchmark::kMillisecond)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

#ifdef KU_BENCH_HAVE_SPDLOG
// Counts the flushes that follow each record's write to the file sink before it.
class flush_counter final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  std::atomic<long> flushed{0};

 protected:
  void sink_it_(spdlog::details::log_msg const&) override {}
  void flush_() override { flushed.fetch_add(1, std::memory_order_release); }
};

// spdlog's asynchronous file logger, flushing every record (like auto-flush:
// every record reaches the file); `counter` sees each record once written.
std::shared_ptr<spdlog::async_logger> make_spdlog_file_logger(
    std::string const& file, std::shared_ptr<flush_counter> const& counter) {
  spdlog::init_thread_pool(8192, 1);
  std::vector<spdlog::sink_ptr> sinks{
      std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true), counter};
  auto lg = std::make_shared<spdlog::async_logger>("bench_async", sinks.begin(), sinks.end(),
                                                   spdlog::thread_pool());
  lg->set_pattern("%Y-%b-%d %H:%M:%S.%f %t bench %L %v");
  lg->flush_on(spdlog::level::info);
  return lg;
}

// Every thread's iteration ends when the file holds the records of all
// threads' iterations so far.
void BM_SpdlogAsyncFile(benchmark::State& state) {
  static std::shared_ptr<spdlog::async_logger> lg;
  static std::shared_ptr<flush_counter> counter;
  std::string const file = scratch_file("spdlog_accepted.log");
  if (state.thread_index() == 0) {
    counter = std::make_shared<flush_counter>();
    lg = make_spdlog_file_logger(file, counter);
  }
  long target = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch_size; ++i) lg->info("accepted record {}", i);
    target += static_cast<long>(batch_size) * state.threads();
    while (counter->flushed.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * batch_size);
  if (state.thread_index() == 0) {
    lg.reset();
    counter.reset();
    spdlog::shutdown();
    ::unlink(file.c_str());
  }
}
BENCHMARK(BM_SpdlogAsyncFile)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(4)->UseRealTime();

void BM_SpdlogLatency(benchmark::State& state) {
  std::string const file = scratch_file("spdlog_latency.log");
  auto lg = make_spdlog_file_logger(file, std::make_shared<flush_counter>());
  lg->info("open");
  int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  long burst = 0;
  for (auto _ : state) {
    ++burst;
    for (long i = 1; i < state.range(0); ++i) lg->info("burst {} {}", burst, i);
    lg->info("last of {}", burst);
    auto const start = clock_type::now();
    wait_for_last_line(fd, " last of " + std::to_string(burst) + "\n");
    state.SetIterationTime(seconds_since(start));
  }
  ::close(fd);
  lg.reset();
  spdlog::shutdown();
  ::unlink(file.c_str());
}
BENCHMARK(BM_SpdlogLatency)
    ->Arg(1)
    ->Arg(batch_size)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

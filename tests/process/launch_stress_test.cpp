// Many launches, from several threads, while other threads allocate and
// log (the library's diagnostic log, with its file sink thread) and write
// under a lock of their own: no launch may hang (a child that allocated or
// locked after fork could), every child runs, and no descriptor leaks.
#include "ku/log/diagnostic_logger.hpp"
#include "ku/process/process.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace kp = ku::process;

constexpr std::ios_base::openmode both_ways = std::ios_base::in | std::ios_base::out;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int launches = 200;  // the sanitizers make each fork far slower
#else
constexpr int launches = 1000;
#endif
constexpr int launcher_threads = 4;
constexpr int busy_threads = 8;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (auto it = boost::filesystem::directory_iterator("/proc/self/fd");
       it != boost::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

TEST(launch_stress, LaunchesWhileOtherThreadsAllocateAndLog) {
  boost::filesystem::path const dir = boost::filesystem::temp_directory_path() /
                                      boost::filesystem::unique_path("ku-stress-%%%%-%%%%");
  boost::filesystem::create_directories(dir);
  ::setenv("QZ_DIAGNOSTIC_SPEC", "info", 1);
  ::setenv("QZ_DIAGNOSTIC_DEST", ("file=" + (dir / "stress.log").string()).c_str(), 1);
  ku::log::diagnostic_logger lg("launch_stress");
  ASSERT_TRUE(ku::log::diagnostic_logger::enabled(ku::log::info));
  // The sink opens its file with the first record: count after that.
  KU_LOG(lg, ku::log::info) << "stress starts";
  auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!boost::filesystem::exists(dir / "stress.log") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(boost::filesystem::exists(dir / "stress.log"));
  std::size_t const before = open_descriptors();
  std::atomic<bool> stop{false};
  std::mutex log_lock;
  std::string log;
  std::vector<std::thread> busy;
  for (int t = 0; t < busy_threads; ++t) {
    busy.emplace_back([&, t] {
      std::size_t round = 0;
      while (!stop) {
        std::vector<std::unique_ptr<std::string>> blocks;
        for (int i = 0; i < 64; ++i) blocks.emplace_back(new std::string(32 + (i * 37) % 900, 'x'));
        std::ostringstream line;
        line << "thread " << t << " round " << ++round << "\n";
        if (round % 64 == 0) {
          KU_LOG(lg, ku::log::info) << "busy thread " << t << " round " << round;
        }
        std::lock_guard<std::mutex> lock(log_lock);
        log += line.str();
        if (log.size() > (1u << 20)) log.clear();
      }
    });
  }

  std::atomic<int> failures{0};
  std::vector<std::thread> launchers;
  for (int t = 0; t < launcher_threads; ++t) {
    launchers.emplace_back([&, t] {
      for (int i = 0; i < launches / launcher_threads; ++i) {
        if (i % 2 == 0) {
          kp::process child(kp::command("/bin/true"));
          if (child.exit_status() != 0) ++failures;
          continue;
        }
        // Through a pipe: its end reaching another thread's child would
        // hold back the end of file.
        kp::iopipe out(both_ways);
        kp::context ctx;
        ctx.std_out(kp::pipe_to(out));
        kp::command echo("/bin/echo");
        echo.args().push_back(std::to_string(t) + ":" + std::to_string(i));
        kp::process child(echo, ctx);
        std::string const got((std::istreambuf_iterator<char>(out)),
                              std::istreambuf_iterator<char>());
        if (got != std::to_string(t) + ":" + std::to_string(i) + "\n" || child.exit_status() != 0)
          ++failures;
      }
    });
  }
  for (auto& l : launchers) l.join();
  stop = true;
  for (auto& b : busy) b.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(open_descriptors(), before);
  boost::filesystem::remove_all(dir);
}

}  // namespace

// The mock process: a function on its own thread behind the waiting
// interface of a process handle.
#include "ku/process/mock_process.hpp"

#include <boost/function.hpp>
#include <boost/tuple/tuple.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace kp = ku::process;

constexpr std::ios_base::openmode both_ways = std::ios_base::in | std::ios_base::out;

// A latch the test opens to let a function return.
struct gate {
  void open() {
    std::lock_guard<std::mutex> lock(m);
    opened = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return opened; });
  }
  std::mutex m;
  std::condition_variable cv;
  bool opened = false;
};

TEST(mock_process, ResultIsTheExitStatus) {
  for (int result : {7, 0, -1}) {
    SCOPED_TRACE(testing::Message() << "result " << result);
    kp::mock_process mock([result] { return result; });
    EXPECT_EQ(mock.exit_status(), result);
    EXPECT_TRUE(mock.exited());
    mock.join();
    EXPECT_EQ(mock.exit_status(), result);
  }
}

TEST(mock_process, ExitedOnlyOnceTheFunctionReturned) {
  auto g = std::make_shared<gate>();
  kp::mock_process mock([g] {
    g->wait();
    return 0;
  });
  EXPECT_FALSE(mock.exited());
  g->open();
  mock.join();
  EXPECT_TRUE(mock.exited());
}

TEST(mock_process, DetachedMockRefusesToBeWaitedFor) {
  kp::mock_process mock([] { return 1; });
  mock.detach();
  EXPECT_NO_THROW(mock.detach());
  for (auto call :
       {+[](kp::mock_process& m) { m.exit_status(); }, +[](kp::mock_process& m) { m.exited(); },
        +[](kp::mock_process& m) { m.join(); }}) {
    EXPECT_THAT([&] { call(mock); }, testing::ThrowsMessage<std::logic_error>(
                                         testing::StrEq("mock_process is detached")));
  }
}

TEST(mock_process, ContextReleasesTheEndsTheFunctionTakesOver) {
  kp::iopipe half(both_ways), both(both_ways);
  int const half_read = half.device().handles().read_handle();
  int const both_read = both.device().handles().read_handle();
  int const both_write = both.device().handles().write_handle();
  kp::context ctx;
  ctx.inherit_pipe(half, std::ios_base::in);
  ctx.inherit_pipe(both, std::ios_base::in | std::ios_base::out);
  {
    kp::mock_process mock([] { return 0; }, ctx);
    EXPECT_EQ(mock.exit_status(), 0);
  }
  EXPECT_EQ(half.device().handles().read_handle(), -1);
  EXPECT_FALSE(half.is_open_for_read());
  EXPECT_TRUE(half.is_open_for_write());
  EXPECT_EQ(both.device().handles().read_handle(), -1);
  EXPECT_EQ(both.device().handles().write_handle(), -1);
  // Released, not closed: the numbers are still open for whoever took them.
  EXPECT_NE(::fcntl(half_read, F_GETFD), -1);
  EXPECT_NE(::fcntl(both_read, F_GETFD), -1);
  EXPECT_NE(::fcntl(both_write, F_GETFD), -1);
  ::close(half_read);
  ::close(both_read);
  ::close(both_write);
}

TEST(mock_process, TupleActsOnItsContextAndFunctionAloneTouchesNothing) {
  kp::iopipe p(both_ways);
  kp::context ctx;
  ctx.inherit_pipe(p, std::ios_base::in | std::ios_base::out);
  boost::tuple<boost::function<int()> const, kp::context const> const args([] { return 5; }, ctx);
  kp::mock_process mock(args);
  EXPECT_EQ(mock.exit_status(), 5);
  EXPECT_FALSE(p.is_open_for_read());
  kp::iopipe untouched(both_ways);
  kp::mock_process plain([] { return 0; });
  plain.join();
  EXPECT_TRUE(untouched.is_open_for_read() && untouched.is_open_for_write());
  ::close(p.device().handles().read_handle());
}

TEST(mock_process, DestroyingARunningMockDoesNotWait) {
  auto g = std::make_shared<gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    kp::mock_process mock([g, finished] {
      g->wait();
      *finished = true;
      return 0;
    });
  }
  EXPECT_FALSE(*finished);
  g->open();
  while (!*finished) std::this_thread::yield();
}

TEST(mock_process, EmptyFunctionIsRefusedBeforeAnyThreadStarts) {
  EXPECT_THROW(kp::mock_process(boost::function<int()>()), boost::bad_function_call);
}

TEST(mock_process, EscapingExceptionIsKeptNotFatal) {
  kp::mock_process mock([]() -> int { throw std::runtime_error("function failed"); });
  mock.join();
  EXPECT_TRUE(mock.exited());
  EXPECT_THAT([&] { mock.exit_status(); },
              testing::ThrowsMessage<std::runtime_error>(testing::StrEq("function failed")));
}

}  // namespace

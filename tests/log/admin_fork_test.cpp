// A child forked while the parent's threads log: it sets its own
// destination, logs and ends, never waiting on a lock that a parent thread
// held at the fork.
#include "ku/log/admin.hpp"
#include "ku/log/diagnostic_logger.hpp"
#include "log_test_support.hpp"

#include <boost/log/core.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using ku_test::lines_of;
using ku_test::run_child;
using ku_test::scratch_dir;
using ku_test::tail_of;

TEST(AdminFork, ChildOfABusyParentGetsItsOwnSinks) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child of a threaded process";
#elif defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator has no fork handlers: a child of a parent whose "
                  "threads allocate may wait for ever on an allocator lock held at the fork";
#endif
  ::unsetenv("QZ_DIAGNOSTIC_SPEC");
  scratch_dir dir;
  ku::log::admin admin;
  admin.set_specification("info");
  ASSERT_TRUE(admin.set_destination("file=" + dir.file("parent.log")));
  ku::log::diagnostic_logger lg("busy");

  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&] {
      while (!stop) KU_LOG(lg, ku::log::info) << "parent record";
    });
  }
  // Some switches of the parent's own destination while children are forked.
  std::thread switcher([&] {
    for (int n = 0; !stop; ++n) {
      admin.set_destination("file=" + dir.file(n % 2 ? "parent.log" : "parent2.log"));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });

  constexpr int child_count = 40;
  int hung = 0, failed = 0;
  for (int c = 0; c < child_count && hung < 2; ++c) {
    std::string const file = dir.file("child" + std::to_string(c) + ".log");
    auto const result = run_child(
        [&] {
          CHILD_CHECK(admin.set_destination("file=" + file));
          lg.write(ku::log::info, "child record");
          CHILD_CHECK(admin.set_destination(""));
          // What the parent's threads held at the fork (open records, their
          // thread data) has no owner here: a leak check at exit would count it.
          _exit(0);
        },
        std::chrono::seconds(10));
    if (result.status == -1000) {
      ++hung;
    } else if (result.status != 0) {
      ++failed;
      ADD_FAILURE() << "child " << c << ": " << result.status << " " << result.err_text;
    } else {
      auto const lines = lines_of(file);
      ASSERT_FALSE(lines.empty()) << "child " << c;
      EXPECT_EQ(tail_of(lines.back()), "busy I child record");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(c % 5));
  }
  stop = true;
  for (auto& t : writers) t.join();
  switcher.join();
  admin.set_destination("");
  EXPECT_EQ(hung, 0) << "children hung in set_destination";
  EXPECT_EQ(failed, 0);
}

// The child inherits what the parent has written: pointing its own sink at
// the parent's file appends to it.
TEST(AdminFork, ChildSettingTheParentsFileKeepsWhatItHolds) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child of a threaded process";
#endif
  ::unsetenv("QZ_DIAGNOSTIC_SPEC");
  scratch_dir dir;
  std::string const file = dir.file("shared.log");
  ku::log::admin admin;
  admin.set_specification("info");
  ASSERT_TRUE(admin.set_destination("file=" + file));
  ku::log::diagnostic_logger lg("family");
  for (int i = 0; i < 10; ++i) lg.write(ku::log::info, "parent");
  admin.core()->flush();  // an idle sink thread at the fork
  auto const result = run_child([&] {
    CHILD_CHECK(admin.set_destination("file=" + file));
    lg.write(ku::log::info, "child");
    CHILD_CHECK(admin.set_destination(""));
  });
  ASSERT_EQ(result.status, 0) << result.err_text;
  ASSERT_TRUE(admin.set_destination(""));
  int parent = 0, child = 0;
  for (auto const& line : lines_of(file)) {
    parent += tail_of(line) == "family I parent";
    child += tail_of(line) == "family I child";
  }
  EXPECT_EQ(parent, 10);
  EXPECT_EQ(child, 1);
}

}  // namespace

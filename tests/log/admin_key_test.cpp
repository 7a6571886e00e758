// The administrator as the process context keeps it: created by the first
// diagnostic logger, erased and created again.
#include "ku/log/admin.hpp"
#include "ku/log/diagnostic_logger.hpp"
#include "ku/state/contexts.hpp"
#include "ku/state/key.hpp"
#include "ku/util/type_erase.hpp"
#include "log/admin_registry.hpp"
#include "log_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using ku_test::lines_of;
using ku_test::run_child;
using ku_test::scratch_dir;
using ku_test::tail_of;

TEST(AdminKey, EveryCallGivesTheSameProcessKey) {
  std::vector<std::uint64_t> ids(8);
  std::vector<std::thread> threads;
  for (auto& id : ids) threads.emplace_back([&id] { id = ku::log::admin::key().id(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(ku::log::admin::key().scope(), ku::state::PROCESS);
}

TEST(AdminKey, FirstLoggerCreatesTheAdministratorAndErasureWritesItOut) {
  scratch_dir dir;
  std::string const file = dir.file("key.log");
  auto const result = run_child([&] {
    ::setenv("QZ_DIAGNOSTIC_SPEC", "info", 1);
    ::setenv("QZ_DIAGNOSTIC_DEST", ("file=" + file).c_str(), 1);
    CHILD_CHECK(!ku::log::diagnostic_logger::enabled(ku::log::info));
    {
      ku::log::diagnostic_logger lg("first");
      CHILD_CHECK(ku::log::diagnostic_logger::enabled(ku::log::info));
      for (int i = 0; i < 1000; ++i) KU_LOG(lg, ku::log::info) << "record " << i;
    }
    // The same instance every time; erasing it writes the file out.
    auto& context = ku::state::process_context::instance();
    void* const instance = context.lookup(ku::log::admin::key());
    CHILD_CHECK(instance == context.lookup(ku::log::admin::key()));
    CHILD_CHECK(context.erase(ku::log::admin::key()) == 1);
    CHILD_CHECK(lines_of(file).size() == 1003);
    CHILD_CHECK(!ku::log::diagnostic_logger::enabled(ku::log::info));
    // The next logger creates a new administrator, which reads the
    // environment again.
    ::setenv("QZ_DIAGNOSTIC_SPEC", "error", 1);
    ku::log::diagnostic_logger again("again");
    CHILD_CHECK(ku::log::diagnostic_logger::enabled(ku::log::error));
    CHILD_CHECK(!ku::log::diagnostic_logger::enabled(ku::log::info));
    again.write(ku::log::error, "second life");
  });
  ASSERT_EQ(result.status, 0) << result.err_text;
  // The second administrator appends: this process wrote the file before.
  auto const lines = lines_of(file);
  ASSERT_EQ(lines.size(), 1004u);
  EXPECT_EQ(tail_of(lines[1003]), "again E second life");
}

// Creating the administrator fails while no thread can be started (its file
// sink needs one): the logger is still made, and the next one tries again.
TEST(AdminKey, FailedCreationLeavesAWorkingLoggerAndIsTriedAgain) {
  scratch_dir dir;
  ::chmod(dir.path().c_str(), 0777);
  std::string const file = dir.file("retry.log");
  auto const result = run_child([&] {
    ::setenv("QZ_DIAGNOSTIC_SPEC", "info", 1);
    ::setenv("QZ_DIAGNOSTIC_DEST", ("file=" + file).c_str(), 1);
    // The thread limit binds only an unprivileged user.
    if (::geteuid() == 0) CHILD_CHECK(::setgid(65534) == 0 && ::setuid(65534) == 0);
    rlimit limit{};
    CHILD_CHECK(::getrlimit(RLIMIT_NPROC, &limit) == 0);
    rlim_t const usual = limit.rlim_cur;
    limit.rlim_cur = 0;
    CHILD_CHECK(::setrlimit(RLIMIT_NPROC, &limit) == 0);
    ku::log::diagnostic_logger first("first");
    first.write(ku::log::info, "goes nowhere");
    CHILD_CHECK(!ku::log::diagnostic_logger::enabled(ku::log::info));
    limit.rlim_cur = usual;
    CHILD_CHECK(::setrlimit(RLIMIT_NPROC, &limit) == 0);
    ku::log::diagnostic_logger second("second");
    CHILD_CHECK(ku::log::diagnostic_logger::enabled(ku::log::info));
    first.write(ku::log::info, "first works now");
    CHILD_CHECK(ku::state::process_context::instance().erase(ku::log::admin::key()) == 1);
  });
  ASSERT_EQ(result.status, 0) << result.err_text;
  auto const lines = lines_of(file);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(tail_of(lines[3]), "first I first works now");
}

// A PROCESS-scope creator that constructs the process's first logger.
void* make_with_logger() {
  ku::log::diagnostic_logger lg("inside creator");
  return new int(1);
}
void destroy_int(void* p) { delete static_cast<int*>(p); }

TEST(AdminKeyDeathTest, FirstLoggerInsideAProcessCreatorEndsTheProcessSayingWhy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ku::state::key const k(ku::state::PROCESS, ku::util::type_erase(&make_with_logger),
                               ku::util::type_erase(&destroy_int));
        ku::state::process_context::instance().lookup(k);
      },
      "constructed while the process context was locked");
}

// A creator of a root of one's own locks that root only: the first logger
// made there creates the administrator in the process context.
TEST(AdminKey, FirstLoggerInsideACreatorOfAnotherRootCreatesTheAdministrator) {
  ku::state::process_context own_root;
  ku::state::key const k(ku::state::PROCESS, ku::util::type_erase(&make_with_logger),
                         ku::util::type_erase(&destroy_int));
  EXPECT_NE(own_root.lookup(k), nullptr);
  EXPECT_EQ(ku::state::process_context::instance().erase(ku::log::admin::key()), 1u);
}

// A PROCESS creator on another thread that takes its time (a large resource,
// a debugger stop): the first logger waits for it, however long, and the
// process goes on.
std::atomic<bool> slow_creator_started{false};
void* make_slowly() {
  slow_creator_started = true;
  std::this_thread::sleep_for(std::chrono::seconds(11));
  return new int(2);
}

TEST(AdminKey, FirstLoggerWaitsForASlowCreatorOnAnotherThread) {
  scratch_dir dir;
  std::string const file = dir.file("slow.log");
  auto const result = run_child(
      [&] {
        ::setenv("QZ_DIAGNOSTIC_SPEC", "info", 1);
        ::setenv("QZ_DIAGNOSTIC_DEST", ("file=" + file).c_str(), 1);
        std::thread creator([] {
          ku::state::key const k(ku::state::PROCESS, ku::util::type_erase(&make_slowly),
                                 ku::util::type_erase(&destroy_int));
          ku::state::process_context::instance().lookup(k);
        });
        while (!slow_creator_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ku::log::diagnostic_logger lg("patient");
        lg.write(ku::log::info, "made after the creator");
        creator.join();
      },
      std::chrono::seconds(40));
  ASSERT_EQ(result.status, 0) << result.err_text;
  auto const lines = lines_of(file);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(tail_of(lines.back()), "patient I made after the creator");
}

TEST(AdminKey, LoggerInsideAProcessCreatorIsFineOnceTheAdministratorExists) {
  ku::log::diagnostic_logger first("first");
  ku::state::key const k(ku::state::PROCESS, ku::util::type_erase(&make_with_logger),
                         ku::util::type_erase(&destroy_int));
  EXPECT_NE(ku::state::process_context::instance().lookup(k), nullptr);
}

}  // namespace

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
  auto const lines = lines_of(file);  // rewritten by the second administrator
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(tail_of(lines[0]), "again E second life");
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
        ku::log::detail::set_bring_up_limit_for_test(200);
        ku::state::key const k(ku::state::PROCESS, ku::util::type_erase(&make_with_logger),
                               ku::util::type_erase(&destroy_int));
        ku::state::process_context::instance().lookup(k);
      },
      "constructed while the process context was locked");
}

TEST(AdminKey, LoggerInsideAProcessCreatorIsFineOnceTheAdministratorExists) {
  ku::log::diagnostic_logger first("first");
  ku::state::key const k(ku::state::PROCESS, ku::util::type_erase(&make_with_logger),
                         ku::util::type_erase(&destroy_int));
  EXPECT_NE(ku::state::process_context::instance().lookup(k), nullptr);
}

}  // namespace

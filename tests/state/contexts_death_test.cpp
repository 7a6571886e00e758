// Misuse of the contexts that ends the process.
#include <ku/state/contexts.hpp>
#include <ku/state/this_thread_context.hpp>

#include "state_support.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using ku::state::key;
using ku::state::process_context;
using ku::state::PROCESS;
using ku::state::SESSION;
using ku::state::THREAD;
using state_test::erased;
using state_test::make;

class StateContextsDeath : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StateContextsDeath, DestroyingAThreadContextThatIsCurrentForAThread) {
  EXPECT_DEATH(
      {
        process_context root;
        auto session = root.create_child_context();
        auto tc = session->create_child_context();
        ku::state::this_thread_context current(*tc);
        tc.reset();
      },
      "!this_thread_context::is_current_for_any_thread\\(\\*this\\)");
  // Current for another thread, which is still running.
  EXPECT_DEATH(
      {
        process_context root;
        auto session = root.create_child_context();
        auto tc = session->create_child_context();
        std::mutex m;
        std::condition_variable cv;
        bool current = false;
        std::thread holder([&] {
          ku::state::this_thread_context made(*tc);
          std::unique_lock<std::mutex> lock(m);
          current = true;
          cv.notify_all();
          cv.wait(lock, [] { return false; });
        });
        {
          std::unique_lock<std::mutex> lock(m);
          cv.wait(lock, [&] { return current; });
        }
        tc.reset();
      },
      "!this_thread_context::is_current_for_any_thread\\(\\*this\\)");
}

TEST_F(StateContextsDeath, ADeleterThatThrowsWhileItsContextIsDestroyed) {
  key k(THREAD, erased(&make<'K'>), erased(&state_test::drop_throwing<'K'>));
  EXPECT_DEATH(
      {
        process_context root;
        auto session = root.create_child_context();
        auto tc = session->create_child_context();
        tc->lookup(k);
        tc.reset();
      },
      "deleter threw exception");
}

TEST_F(StateContextsDeath, DestroyingAContextBeforeTheContextsMadeFromIt) {
  EXPECT_DEATH(
      {
        auto root = std::make_unique<process_context>();
        auto session = root->create_child_context();
        root.reset();
      },
      "context destroyed while contexts made from it still exist");
  EXPECT_DEATH(
      {
        process_context root;
        auto session = root.create_child_context();
        auto tc = session->create_child_context();
        session.reset();
      },
      "context destroyed while contexts made from it still exist");
}

process_context* erasing_root;
key* erased_key;

void* erase_from_creator() {
  erasing_root->erase(*erased_key);
  return new int(1);
}

TEST_F(StateContextsDeath, EraseFromACreator) {
  process_context root;
  key victim = state_test::tagged_key<'V'>(PROCESS);
  key k(SESSION, erased(&erase_from_creator), erased(&state_test::drop<'E'>));
  erasing_root = &root;
  erased_key = &victim;
  auto session = root.create_child_context();
  EXPECT_DEATH(session->lookup(k), "erase called by a creator or deleter of state instances");
}

}  // namespace

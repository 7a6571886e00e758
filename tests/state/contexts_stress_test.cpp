// Many threads creating sessions, thread contexts and instances while another
// thread erases keys, with contexts dying all the while, and creators that
// look keys up and make and destroy contexts of their own. Run under
// ThreadSanitizer, this is the proof of the contexts' lock scheme; in every
// build it checks that no instance is destroyed after something it depends
// on, and that a key has one instance per context.
#include <ku/state/contexts.hpp>
#include <ku/state/this_thread_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using ku::state::key;
using ku::state::PROCESS;
using ku::state::SESSION;
using ku::state::THREAD;

// An instance that remembers its dependencies. Destroyed instances are kept
// (marked dead) until the end, so a dependant destroyed too late is seen as
// a dependency that is already dead, not as a use after free.
struct checked {
  std::atomic<bool> alive{true};
  std::vector<checked*> deps;
};

std::atomic<int> dead_dependency_seen{0};
std::atomic<int> created{0};
std::mutex graveyard_mutex;
std::vector<std::unique_ptr<checked>> graveyard;

void check_deps(checked const& c) {
  for (checked* d : c.deps) {
    if (!d->alive.load()) ++dead_dependency_seen;
  }
}

template <class... Args>
void* make_checked(Args... args) {
  auto* c = new checked;
  c->deps = {static_cast<checked*>(args)...};
  check_deps(*c);
  ++created;
  return c;
}

void drop_checked(void* p) {
  if (p == nullptr) return;
  auto* c = static_cast<checked*>(p);
  // Give an erase on another thread the chance to free a dependency while
  // this instance is being destroyed.
  for (int i = 0; i < 3; ++i) std::this_thread::yield();
  check_deps(*c);
  c->alive = false;
  std::lock_guard<std::mutex> lock(graveyard_mutex);
  graveyard.emplace_back(c);
}

void expect_alive(void* instance) {
  if (!static_cast<checked*>(instance)->alive.load()) ++dead_dependency_seen;
}

// Creators that do more than build their instance: one looks up another key
// of its own thread context, one makes a session of its own (a sibling of
// the creating session) with a thread context, uses it and destroys both.
key const* own_thread_key;
ku::state::process_context* sibling_root;
key const* sibling_key;

void* make_after_own_thread_lookup() {
  expect_alive(ku::state::this_thread_context::get().lookup(*own_thread_key));
  return make_checked();
}

void* make_after_sibling_session() {
  auto sibling = sibling_root->create_child_context();
  auto tc = sibling->create_child_context();
  expect_alive(sibling->lookup(*sibling_key));
  tc.reset();
  sibling.reset();
  return make_checked();
}

key busy_key(ku::state::scope s, void* (*creator)()) {
  return key(s, reinterpret_cast<void*>(creator), reinterpret_cast<void*>(&drop_checked));
}

template <class... Deps>
key checked_key(ku::state::scope s, Deps const&... deps) {
  void* (*creator)(decltype((void)deps, static_cast<void*>(nullptr))...) = &make_checked;
  return key(s, reinterpret_cast<void*>(creator), reinterpret_cast<void*>(&drop_checked),
             {deps...});
}

TEST(StateContextsStress, CreateEraseAndDestroyConcurrently) {
  ku::state::process_context root;
  key const p0 = checked_key(PROCESS);      // never erased
  key const pe = checked_key(PROCESS);      // erased when nothing needs it
  key const s0 = checked_key(SESSION, p0);  // never erased
  key const se = checked_key(SESSION, pe, p0);
  key const te = checked_key(THREAD, se, pe);
  key const tx = checked_key(THREAD, s0);
  key const tl = busy_key(THREAD, &make_after_own_thread_lookup);
  key const sc = busy_key(SESSION, &make_after_sibling_session);
  key const* const thread_keys[] = {&te, &tx, &se, &s0, &pe, &p0, &tl, &sc};
  own_thread_key = &tx;
  sibling_root = &root;
  sibling_key = &se;

  constexpr int workers = 8, rounds = 500, shared_sessions = 3;
  std::vector<std::unique_ptr<ku::state::session_context>> sessions;
  for (int i = 0; i < shared_sessions; ++i) sessions.push_back(root.create_child_context());
  std::vector<std::vector<void*>> s0_seen(shared_sessions, std::vector<void*>(workers));

  std::atomic<bool> done{false};
  std::atomic<int> erased{0}, refused{0};
  std::thread eraser([&] {
    key const* const order[] = {&tl, &te, &tx, &sc, &se, &pe};
    std::ostringstream text;  // format reads counts that other threads change
    while (!done.load()) {
      root.format(text);
      sessions[erased % shared_sessions]->format(text);
      text.str("");
      for (key const* k : order) {
        try {
          erased += static_cast<int>(root.erase(*k));
        } catch (ku::state::erase_error const&) {
          ++refused;
        }
      }
    }
  });

  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      std::minstd_rand random(static_cast<unsigned>(w) + 1);
      for (int i = 0; i < shared_sessions; ++i) {
        auto tc = sessions[i]->create_child_context();
        s0_seen[i][w] = tc->lookup(s0);
      }
      for (int round = 0; round < rounds; ++round) {
        // Half the rounds in a session of this round's own, which dies at
        // the end of the round with its instances.
        std::unique_ptr<ku::state::session_context> own;
        ku::state::session_context* session = sessions[random() % shared_sessions].get();
        if (random() % 2 == 0) {
          own = root.create_child_context();
          session = own.get();
        }
        auto tc = session->create_child_context();
        ku::state::this_thread_context current(*tc);
        for (int n = 0; n < 4; ++n) {
          key const& k = *thread_keys[random() % std::size(thread_keys)];
          ku::state::this_thread_context::get().lookup(k);
        }
        if (random() % 4 == 0) session->lookup(se);
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  eraser.join();

  for (int i = 0; i < shared_sessions; ++i) {
    for (void* seen : s0_seen[i]) EXPECT_EQ(seen, s0_seen[i][0]) << "session " << i;
    EXPECT_EQ(sessions[i]->lookup(s0), s0_seen[i][0]);
  }
  sessions.clear();
  EXPECT_NO_THROW(root.erase(pe));  // nothing depends on it any more
  EXPECT_EQ(dead_dependency_seen.load(), 0);
  EXPECT_GT(erased.load(), 0);
}

}  // namespace

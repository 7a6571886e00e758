// Creators and deleters for state tests that record what they did.
//
// Each instance is a node tagged with a letter and the arguments its creator
// received; "+A" in the journal is A's creation, "-A" its deletion, "-A0" a
// deletion of a null pointer.
#ifndef KU_TESTS_STATE_SUPPORT_HPP
#define KU_TESTS_STATE_SUPPORT_HPP

#include <ku/state/contexts.hpp>
#include <ku/state/key.hpp>
#include <ku/state/this_thread_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace state_test {

struct node {
  char tag;
  std::vector<void*> args;
};

class journal {
 public:
  static void record(std::string event) {
    std::lock_guard<std::mutex> lock(mutex());
    events().push_back(std::move(event));
  }
  static std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex());
    return std::exchange(events(), {});
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& events() {
    static std::vector<std::string> e;
    return e;
  }
};

template <char Tag, class... Args>
void* make(Args... args) {
  journal::record(std::string("+") + Tag);
  return new node{Tag, {args...}};
}

template <char Tag>
void drop(void* p) {
  journal::record(std::string("-") + Tag + (p == nullptr ? "0" : ""));
  delete static_cast<node*>(p);
}

template <char Tag>
void* make_null() {
  journal::record(std::string("+") + Tag);
  return nullptr;
}

template <char Tag>
void* make_throwing() {
  journal::record(std::string("+") + Tag);
  throw std::runtime_error("creator failed");
}

template <char Tag>
void drop_throwing(void* p) {
  drop<Tag>(p);
  throw std::runtime_error("deleter failed");
}

template <class F>
void* erased(F* f) {
  return reinterpret_cast<void*>(f);
}

// A key of tag Tag whose creator takes one argument per dependency.
template <char Tag, class... Deps>
ku::state::key tagged_key(ku::state::scope s, Deps const&... deps) {
  return ku::state::key(s, erased(&make<Tag, decltype((void)deps, static_cast<void*>(nullptr))...>),
                        erased(&drop<Tag>), {deps...});
}

inline node& as_node(void* p) { return *static_cast<node*>(p); }

// Makes tc current for a new thread that then waits for ever, and returns
// once it is current. For death tests only: the thread is never joined.
inline void make_current_on_parked_thread(ku::state::thread_context& tc) {
  auto ready = std::make_shared<std::promise<void>>();
  std::future<void> is_current = ready->get_future();
  std::thread([&tc, ready] {
    ku::state::this_thread_context made(tc);
    ready->set_value();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }).detach();
  is_current.wait();
}

}  // namespace state_test

#endif

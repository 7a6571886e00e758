// Threads that run one round of work again and again until destroyed: the
// background load of tests where something happens while other threads are
// busy (allocating, inside events, logging).
#ifndef KU_TESTS_SUPPORT_LOOPING_THREADS_HPP
#define KU_TESTS_SUPPORT_LOOPING_THREADS_HPP

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace ku_test {

class looping_threads {
 public:
  // `round` gets the thread's index and the number of the round.
  looping_threads(int n, std::function<void(int, long)> round) : round_(std::move(round)) {
    for (int t = 0; t < n; ++t)
      threads_.emplace_back([this, t] {
        for (long i = 0; !stop_; ++i) {
          round_(t, i);
          ++rounds_;
        }
      });
  }
  ~looping_threads() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  looping_threads(looping_threads const&) = delete;
  looping_threads& operator=(looping_threads const&) = delete;

  // Returns once the threads together did n more rounds.
  void wait_rounds(long n) {
    long const until = rounds_ + n;
    while (rounds_ < until) std::this_thread::yield();
  }

 private:
  std::function<void(int, long)> round_;
  std::atomic<bool> stop_{false};
  std::atomic<long> rounds_{0};
  std::vector<std::thread> threads_;
};

}  // namespace ku_test

#endif

// An observer that counts events without allocating: per kind and phase, for
// every thread or for one, and in the terms valgrind's heap summary uses.
#ifndef KU_TESTS_MEM_COUNTING_OBSERVER_HPP
#define KU_TESTS_MEM_COUNTING_OBSERVER_HPP

#include "ku/mem/QObserverBase.hpp"

#include <pthread.h>

#include <atomic>
#include <cstddef>

class counting_observer : public ku::mem::QObserverBase {
 public:
  // Counts the events of `only` when it is set, else of every thread.
  explicit counting_observer(pthread_t const* only = nullptr)
      : only_(only ? *only : pthread_t()), filtered_(only != nullptr) {}

  long count(int kind, int phase) const { return counts_[kind][phase != 0].load(); }
  long events() const {
    long n = 0;
    for (auto const& k : counts_) n += k[0].load() + k[1].load();
    return n;
  }
  // valgrind's "N allocs, M frees": a realloc of a block is one of each, of
  // null an allocation; free(NULL) is no call at all.
  long allocs() const { return allocs_.load(); }
  long frees() const { return frees_.load(); }

  std::atomic<long> scratch_null_before{0};
  std::atomic<long> scratch_kept{0};
  std::atomic<std::size_t> last_size{0};
  std::atomic<std::size_t> last_count{0};
  std::atomic<std::size_t> last_frames{0};
  std::atomic<void*> last_frame0{nullptr};

 protected:
  void malloc_pre(kvoEventArgs const& a) override { note(kvoMalloc, 0, a); }

 private:
  bool mine() const { return !filtered_ || pthread_equal(pthread_self(), only_); }
  void note(int kind, int phase, kvoEventArgs const& a) {
    if (!mine()) return;
    ++counts_[kind][phase];
    if (phase == 0) {
      last_size = a.size;
      last_count = a.count;
      last_frames = a.frame_count;
      last_frame0 = a.frame_count ? a.frames[0] : nullptr;
      if (!a.scratch) ++scratch_null_before;
      a.scratch = this;
      return;
    }
    if (a.scratch == this) ++scratch_kept;
    switch (kind) {
      case kvoMalloc:
      case kvoCalloc: ++allocs_; break;
      case kvoRealloc:
        if (!a.ptr) {
          ++allocs_;
        } else if (a.size != 0) {
          ++allocs_;
          ++frees_;
        } else {
          ++frees_;
        }
        break;
      case kvoFree:
        if (a.ptr) ++frees_;
        break;
    }
  }

  void malloc_post(kvoEventArgs const& a) override { note(kvoMalloc, 1, a); }
  void calloc_pre(kvoEventArgs const& a) override { note(kvoCalloc, 0, a); }
  void calloc_post(kvoEventArgs const& a) override { note(kvoCalloc, 1, a); }
  void realloc_pre(kvoEventArgs const& a) override { note(kvoRealloc, 0, a); }
  void realloc_post(kvoEventArgs const& a) override { note(kvoRealloc, 1, a); }
  void free_pre(kvoEventArgs const& a) override { note(kvoFree, 0, a); }
  void free_post(kvoEventArgs const& a) override { note(kvoFree, 1, a); }

  pthread_t only_;
  bool filtered_;
  std::atomic<long> counts_[4][2] = {};
  std::atomic<long> allocs_{0};
  std::atomic<long> frees_{0};
};

#endif

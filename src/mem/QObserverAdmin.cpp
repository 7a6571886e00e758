#include "ku/mem/QObserverAdmin.hpp"

#include "ku/diag/terminate.hpp"

#include <boost/format.hpp>
#include <boost/thread/exceptions.hpp>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>

namespace ku {
namespace mem {

namespace {

constexpr char records_variable[] = "VORTEN_QOBSERVE_CONCURRENT_THREADS";
constexpr char debug_variable[] = "VORTEN_KVO_DEBUG";
constexpr char source_path[] = "mem/QObserverAdmin";

std::atomic<detail::instrumentation_finder> finder_override{nullptr};

// The library, when it is loaded and is the process's malloc. A copy that
// dlopen brought in late sits behind the C library in the global scope and
// intercepts nothing, so only a loaded object is looked up (RTLD_NOLOAD) and
// its malloc must be the one every caller binds to. Settled once; the handle
// stays for the life of the process.
void* library_handle() {
  static void* const handle = [] {
    void* h = dlopen(kvo_library_soname, RTLD_NOW | RTLD_NOLOAD);
    if (h && dlsym(h, "malloc") != dlsym(RTLD_DEFAULT, "malloc")) {
      if (QObserverAdmin::diagnostics_enabled())
        std::cerr << kvo_library_soname << " is loaded but does not intercept malloc" << std::endl;
      dlclose(h);
      h = nullptr;
    }
    return h;
  }();
  return handle;
}

void* find_instrumentation_symbol(char const* name) {
  if (detail::instrumentation_finder f = finder_override.load(std::memory_order_acquire))
    return f(name);
  void* h = library_handle();
  return h ? dlsym(h, name) : nullptr;
}

void* resolve_instrumentation_symbol(char const* name, bool trace) {
  void* p = find_instrumentation_symbol(name);
  if (trace) std::cerr << "Symbol '" << name << "' address is " << p << std::endl;
  return p;
}

template <class F>
F resolve(char const* name, bool trace) {
  return reinterpret_cast<F>(resolve_instrumentation_symbol(name, trace));
}

// The non-observed allocation of the process: the library's functions once
// an administrator found them (the library is never unloaded, so they stay
// right after the administrator is gone and in a forked child), else the C
// library's.
std::atomic<void* (*)(std::size_t)> bypass_malloc{&std::malloc};
std::atomic<void* (*)(std::size_t, std::size_t)> bypass_calloc{&std::calloc};
std::atomic<void* (*)(void*, std::size_t)> bypass_realloc{&std::realloc};
std::atomic<void (*)(void*)> bypass_free{&std::free};

// Deliveries in flight, counted per shard of threads so that the threads of
// a busy process do not share one counter's cache line. A delivery counts
// itself before it reads `instance`; the destructor clears `instance`
// before it waits for every shard to drain (both sequentially consistent),
// so a delivery either sees null or is waited for.
constexpr unsigned delivery_shards = 64;
struct alignas(128) delivery_shard {
  std::atomic<long> inside{0};
};
delivery_shard deliveries[delivery_shards];
std::atomic<unsigned> next_shard{0};

struct thread_deliveries {
  unsigned shard = 0;  // 1 + index once assigned
  long inside = 0;     // this thread's deliveries in flight (a hook may fork)
};

// Initial-exec: one load off the thread pointer instead of a call to
// __tls_get_addr in every event. The library is loaded with the program (or
// dlopened into glibc's static TLS reserve, which these 16 bytes fit).
thread_local thread_deliveries mine_ __attribute__((tls_model("initial-exec")));

thread_deliveries& my_deliveries() noexcept {
  thread_deliveries& mine = mine_;
  if (mine.shard == 0)
    mine.shard = 1 + next_shard.fetch_add(1, std::memory_order_relaxed) % delivery_shards;
  return mine;
}

// Waits until no thread but the caller is inside a delivery. The caller is
// inside one in a child forked by a hook: that delivery walks the parent's
// administrator, which the child never frees.
void wait_for_deliveries() noexcept {
  thread_deliveries& mine = my_deliveries();
  for (unsigned i = 0; i < delivery_shards; ++i) {
    long const own = i == mine.shard - 1 ? mine.inside : 0;
    while (deliveries[i].inside.load(std::memory_order_seq_cst) != own) sched_yield();
  }
}

// Serialises the fork handlers with making and destroying administrators,
// so that `instance` names one live administrator from prepare to the
// parent handler. Lock order: this, then an administrator's lock_sem.
semaphore_t lifecycle_sem = SEMAPHORE_NULL;
QObserverAdmin* suspended = nullptr;  // locked by suspend, for resume

void create_lifecycle_semaphore() {
  kern_return_t const r = semaphore_create(mach_task_self(), &lifecycle_sem, SYNC_POLICY_FIFO, 1);
  if (r != KERN_SUCCESS) throw boost::thread_resource_error(r, "semaphore_create");
}

// Fork handlers for every administrator of the process, registered once:
// a second registration would run suspend twice and wait on its own lock.
void install_process_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    create_lifecycle_semaphore();
    if (pthread_atfork(&QObserverAdmin::suspend, &QObserverAdmin::resume,
                       &QObserverAdmin::disable) != 0)
      ku::diag::terminate("install_proc_handlers failed", source_path, __LINE__,
                          "ku::mem::QObserverAdmin::QObserverAdmin()");
  });
}

class lifecycle_lock {
 public:
  lifecycle_lock() noexcept { semaphore_wait(lifecycle_sem); }
  ~lifecycle_lock() { semaphore_signal(lifecycle_sem); }
  lifecycle_lock(lifecycle_lock const&) = delete;
  lifecycle_lock& operator=(lifecycle_lock const&) = delete;
};

using hook = void (QObserverBase::*)(kvoEventArgs const&);
constexpr hook hooks[4][2] = {
    {&QObserverBase::malloc_pre, &QObserverBase::malloc_post},
    {&QObserverBase::calloc_pre, &QObserverBase::calloc_post},
    {&QObserverBase::realloc_pre, &QObserverBase::realloc_post},
    {&QObserverBase::free_pre, &QObserverBase::free_post},
};

}  // namespace

std::atomic<QObserverAdmin*> QObserverAdmin::instance{nullptr};

class QObserverAdmin::lock_guard {
 public:
  explicit lock_guard(QObserverAdmin& a) noexcept : sem_(a.lock_sem) { semaphore_wait(sem_); }
  ~lock_guard() { semaphore_signal(sem_); }
  lock_guard(lock_guard const&) = delete;
  lock_guard& operator=(lock_guard const&) = delete;

 private:
  semaphore_t sem_;
};

void* QObserverAdmin_bypass_malloc(std::size_t size) {
  return bypass_malloc.load(std::memory_order_acquire)(size);
}
void* QObserverAdmin_bypass_calloc(std::size_t count, std::size_t size) {
  return bypass_calloc.load(std::memory_order_acquire)(count, size);
}
void* QObserverAdmin_bypass_realloc(void* pointer, std::size_t size) {
  return bypass_realloc.load(std::memory_order_acquire)(pointer, size);
}
void QObserverAdmin_bypass_free(void* pointer) {
  bypass_free.load(std::memory_order_acquire)(pointer);
}

bool QObserverAdmin::diagnostics_enabled() { return std::getenv(debug_variable) != nullptr; }

bool QObserverAdmin::hasKVO() {
  static bool const found =
      resolve_instrumentation_symbol("kvo_set_event_fcnP", diagnostics_enabled()) != nullptr;
  return found;
}

std::size_t QObserverAdmin::get_user_hp_records() const {
  char const* text = std::getenv(records_variable);
  if (!text) return 0;
  // Digits only, and a bound: a lexical conversion would take "-32" as
  // 2^64 - 32 and allocate records until memory runs out.
  std::size_t n = 0;
  bool valid = *text != '\0';
  for (char const* c = text; valid && *c; ++c) {
    valid = *c >= '0' && *c <= '9';
    if (valid) n = n * 10 + static_cast<std::size_t>(*c - '0');
    valid = valid && n <= max_user_hp_records;
  }
  if (valid) return n;
  ku::diag::terminate(boost::format("%s is not a number!") % records_variable, source_path,
                      __LINE__, "size_t ku::mem::QObserverAdmin::get_user_hp_records() const");
  return 0;
}

QObserverAdmin::QObserverAdmin()
    : events_missed(false),
      user_hp_records(get_user_hp_records()),
      set_event_fcn(nullptr),
      collect_stacks_fcn(nullptr),
      lock_sem(SEMAPHORE_NULL),
      malloc_fcn(nullptr),
      calloc_fcn(nullptr),
      realloc_fcn(nullptr),
      free_fcn(nullptr),
      owner_pid_(getpid()) {
  kern_return_t const r = semaphore_create(mach_task_self(), &lock_sem, SYNC_POLICY_FIFO, 1);
  if (r != KERN_SUCCESS) throw boost::thread_resource_error(r, "semaphore_create");
  struct destroy_on_failure {
    semaphore_t sem;
    bool armed = true;
    ~destroy_on_failure() {
      if (armed) semaphore_destroy(mach_task_self(), sem);
    }
  } guard{lock_sem};

  bool const trace = diagnostics_enabled();
  set_event_fcn = resolve<decltype(set_event_fcn)>("kvo_set_event_fcnP", trace);
  collect_stacks_fcn = resolve<decltype(collect_stacks_fcn)>("kvo_collect_stacks", trace);
  malloc_fcn = resolve<decltype(malloc_fcn)>("kvo_malloc_bypass", trace);
  calloc_fcn = resolve<decltype(calloc_fcn)>("kvo_calloc_bypass", trace);
  realloc_fcn = resolve<decltype(realloc_fcn)>("kvo_realloc_bypass", trace);
  free_fcn = resolve<decltype(free_fcn)>("kvo_free_bypass", trace);
  if (!set_event_fcn)
    throw std::logic_error("QObserverAdmin: the instrumentation library is not loaded");
  set_event_fcn(nullptr);
  if (trace) std::cerr << "Succeeded init KVO" << std::endl;

  // The set's memory comes through the bypass functions: they switch to the
  // library before the set is built.
  bypass_malloc.store(malloc_fcn, std::memory_order_release);
  bypass_calloc.store(calloc_fcn, std::memory_order_release);
  bypass_realloc.store(realloc_fcn, std::memory_order_release);
  bypass_free.store(free_fcn, std::memory_order_release);

  std::size_t const records = user_hp_records ? user_hp_records : default_hp_records;
  observers_.reset(new observers_object(records));
  install_process_handlers();
  // Published last, so a failure above leaves no administrator behind.
  lifecycle_lock lifecycle;
  instance.store(this, std::memory_order_seq_cst);
  guard.armed = false;
}

QObserverAdmin::~QObserverAdmin() {
  // A forked child's copy: its lock was held at the fork and its set names
  // observers of the parent; it stays as it is.
  if (owner_pid_ != getpid()) {
    observers_.release();
    return;
  }
  {
    lifecycle_lock lifecycle;
    lock_guard lock(*this);
    set_event_fcn(nullptr);
    delivering_ = false;
    if (instance.load(std::memory_order_relaxed) == this)
      instance.store(nullptr, std::memory_order_seq_cst);
  }
  // A delivery that read `instance` before it was cleared may still walk the
  // set; the callback is off, so no new one starts.
  wait_for_deliveries();
  observers_.reset();
  semaphore_destroy(mach_task_self(), lock_sem);
}

std::size_t QObserverAdmin::size() { return observers_->acquire()->size(); }

void QObserverAdmin::add(obs_type obs) {
  obs->connect();
  lock_guard lock(*this);
  bool was_empty = false;
  auto fresh = observers_->update_and_acquire([&](observer_set& s) {
    was_empty = s.empty();
    s.insert(obs);
  });
  if (was_empty) {
    if (user_hp_records != 0 && diagnostics_enabled())
      std::cerr << "\nQObserverAdmin INFO: " << records_variable << "=" << user_hp_records
                << " (default=" << default_hp_records << ").\n"
                << std::endl;
    set_event_fcn(&kvo_dispatch);
    delivering_ = true;
  }
}

void QObserverAdmin::remove(obs_type obs) {
  {
    lock_guard lock(*this);
    bool was_empty = true;
    auto fresh = observers_->update_and_acquire([&](observer_set& s) {
      was_empty = s.empty();
      s.erase(obs);
    });
    // Delivery ends with the last member, whatever was asked to go.
    if (!was_empty && fresh->empty()) {
      set_event_fcn(nullptr);
      delivering_ = false;
      fresh.reset();
      if (events_missed.load(std::memory_order_relaxed)) {
        std::size_t const records = user_hp_records ? user_hp_records : default_hp_records;
        ku::diag::terminate(
            boost::format("\nQObserverAdmin ERR: No pre-allocated hp_record.\n  There are more "
                          "concurrent threads than available hp_records (%d).\n  setenv %s "
                          "<concurrent threads>+1 and restart.\n") %
                records % records_variable,
            source_path, __LINE__, "void ku::mem::QObserverAdmin::remove(ku::mem::obs_type)");
      }
    }
  }
  obs->disconnect();
}

void QObserverAdmin::collect_stacks(std::bitset<4>& mask) {
  lock_guard lock(*this);
  collect_stacks_fcn(mask);
}

void QObserverAdmin::dispatch(kvoEvent const& event) {
  if (event.kind < 0 || event.kind > 3) return;
  hook const h = hooks[event.kind][event.phase != 0];
  auto set = observers_->try_acquire();
  if (!set) {
    events_missed.store(true, std::memory_order_relaxed);
    return;
  }
  for (obs_type const& obs : *set) ((*obs).*h)(event.args);
}

void QObserverAdmin::kvo_dispatch(kvoEvent const& event) {
  thread_deliveries& mine = my_deliveries();
  std::atomic<long>& shard = deliveries[mine.shard - 1].inside;
  shard.fetch_add(1, std::memory_order_seq_cst);
  ++mine.inside;
  struct leave {
    thread_deliveries& mine;
    std::atomic<long>& shard;
    ~leave() {
      --mine.inside;
      shard.fetch_sub(1, std::memory_order_release);
    }
  } leaving{mine, shard};
  if (QObserverAdmin* a = instance.load(std::memory_order_seq_cst)) a->dispatch(event);
}

void QObserverAdmin::suspend() {
  semaphore_wait(lifecycle_sem);
  QObserverAdmin* a = instance.load(std::memory_order_relaxed);
  if (!a) return;  // the lifecycle lock is held until resume or disable
  semaphore_wait(a->lock_sem);
  suspended = a;
  if (a->delivering_) a->set_event_fcn(nullptr);
}

void QObserverAdmin::resume() {
  if (QObserverAdmin* a = suspended) {
    suspended = nullptr;
    if (a->delivering_) a->set_event_fcn(&kvo_dispatch);
    semaphore_signal(a->lock_sem);
  }
  semaphore_signal(lifecycle_sem);
}

void QObserverAdmin::disable() {
  instance.store(nullptr, std::memory_order_relaxed);
  suspended = nullptr;
  // Only the forking thread lives on; its own deliveries (a hook may fork)
  // still end and count themselves out.
  for (delivery_shard& s : deliveries) s.inside.store(0, std::memory_order_relaxed);
  thread_deliveries& mine = my_deliveries();
  deliveries[mine.shard - 1].inside.store(mine.inside, std::memory_order_relaxed);
  // The parent's semaphores are dead in the child; a fresh lifecycle lock
  // lets the child build an administrator of its own.
  semaphore_create(mach_task_self(), &lifecycle_sem, SYNC_POLICY_FIFO, 1);
}

bool QObserverAdmin_helper::add(obs_type obs) {
  QObserverAdmin* a = QObserverAdmin::instance.load(std::memory_order_acquire);
  if (!a) return false;
  a->add(std::move(obs));
  return true;
}

bool QObserverAdmin_helper::remove(obs_type obs) {
  QObserverAdmin* a = QObserverAdmin::instance.load(std::memory_order_acquire);
  if (!a) return false;
  a->remove(std::move(obs));
  return true;
}

void QObserverBase::collect_stacks(std::bitset<4>& mask) {
  if (QObserverAdmin* a = QObserverAdmin::instance.load(std::memory_order_acquire))
    a->collect_stacks(mask);
}

namespace detail {

boost::shared_ptr<QObserverAdmin> QObserverAdmin_api_init(bool enabled) {
  if (!enabled || !QObserverAdmin::hasKVO()) return {};
  return boost::shared_ptr<QObserverAdmin>(new QObserverAdmin());
}

void set_instrumentation_finder_(instrumentation_finder finder) {
  finder_override.store(finder, std::memory_order_release);
}

}  // namespace detail

}  // namespace mem
}  // namespace ku

// scoped_singleton<T>: a process-wide T that lives exactly while the
// libraries are initialised.
//
//   ku::app::scoped_singleton<pool> the_pool;   // static storage; connects its hooks
//   pool& p = the_pool.instance();              // between init and exit hooks
//
// Its static constructor connects a pair of hooks without a priority
// (ku::app::init::connect): T is default-constructed after every prioritised
// init hook and destroyed before every prioritised exit hook, afresh in
// every guard cycle. Outside that time instance() throws
// not_initialized_exception. A T still alive when the process exits (its
// last guard never died) is destroyed then, once.
//
// The init hook never builds over a live T. That happens when this T's exit
// hook was skipped (an exit hook that ran before it threw) or when an init
// hook after this one threw (the registry goes back to idle without exit
// hooks): the live T is kept, not rebuilt, so whatever it read once (the
// environment, options) stays as it was, and it is destroyed once by the
// next exit hook that runs.
//
// The alive flag is set after T's constructor returns and cleared before
// its destructor runs, so instance() inside either throws. instance() reads
// the flag without a lock: callers use T only while a guard is alive.
#ifndef KU_APP_SCOPED_SINGLETON_HPP
#define KU_APP_SCOPED_SINGLETON_HPP

#include "ku/app/init.hpp"
#include "ku/config.hpp"
#include "ku/except/exception.hpp"

#include <boost/bind/bind.hpp>
#include <boost/mpl/bool.hpp>

#include <atomic>
#include <exception>
#include <new>

namespace ku {
namespace app {

// Thrown by scoped_singleton::instance() outside the initialised time.
class KU_API not_initialized_exception
    : public except::Exception<except::IInternalException, std::exception> {
 public:
  ~not_initialized_exception() noexcept override;
  boost::exception_detail::clone_base const* clone() const override;
  void rethrow() const override;
};

template <class T>
class scoped_singleton {
 public:
  scoped_singleton() {
    using namespace boost::placeholders;
    init::connect(boost::bind(&scoped_singleton::create, this, _1, _2, _3, boost::mpl::true_()),
                  boost::bind(&scoped_singleton::destroy, this));
  }
  scoped_singleton(scoped_singleton const&) = delete;
  scoped_singleton& operator=(scoped_singleton const&) = delete;

  // Exit-time destruction: a T whose exit hook never ran goes now.
  ~scoped_singleton() { destroy(); }

  T& instance() {
    if (!alive_.load(std::memory_order_acquire)) throw not_initialized_exception();
    return *object();
  }

  // The init hook; the arguments are not passed on.
  void create(int&, char const**&, char const**, boost::mpl::true_) {
    if (alive_.load(std::memory_order_relaxed)) return;  // never build over a live T
    ::new (static_cast<void*>(storage_)) T();
    alive_.store(true, std::memory_order_release);
  }

  // The exit hook.
  void destroy() {
    if (!alive_.exchange(false, std::memory_order_acq_rel)) return;
    object()->~T();
  }

 private:
  T* object() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }

  std::atomic<bool> alive_{false};
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace app
}  // namespace ku

#endif

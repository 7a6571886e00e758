// The counter registry: a name-ordered map of registrations under one mutex.
//
// The registry object lives in an atomic_singleton: built by the first
// caller of instance() while concurrent callers spin, never destroyed (so
// counters may unregister from static destructors). When its mutex cannot
// be made the constructor throws, the singleton goes back to "not built" and
// the next caller tries again; nobody waits for a build that failed.
#include "ku/perf/manager.hpp"

#include "ku/util/atomic_singleton.hpp"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <map>
#include <stdexcept>

namespace ku {
namespace perf {

manager::~manager() = default;

namespace {

struct record {
  counter* c;
  std::string category;
  std::string name;
  std::string text3;
  std::string text4;
};

// Assigns field by field, so a vector refilled by every collection reuses
// its strings' storage instead of allocating anew.
void take_snapshot(manager::counter_data& data, record const& r) {
  data.category = r.category;
  data.name = r.name;
  data.text3 = r.text3;
  data.text4 = r.text4;
  data.value = r.c->collect();
}

class perf_manager_impl final : public manager {
 public:
  void register_counter(counter* c, std::string const& category, std::string const& name,
                        std::string const& text3, std::string const& text4) override {
    if (c == nullptr) throw std::invalid_argument("ku::perf::manager: null counter for " + name);
    // Copy the texts before taking the lock.
    std::pair<std::string const, record> entry(name, record{c, category, name, text3, text4});
    bool inserted;
    {
      boost::lock_guard<boost::mutex> lock(mutex_);
      inserted = counters_.insert(std::move(entry)).second;
    }
    if (!inserted) throw duplicate_name_exception();
  }

  // Erases every entry of c: a counter registered under two names must not
  // stay behind under the second one once its owner destroys it.
  void unregister_counter(counter* c) override {
    boost::lock_guard<boost::mutex> lock(mutex_);
    for (auto it = counters_.begin(); it != counters_.end();)
      it = it->second.c == c ? counters_.erase(it) : std::next(it);
  }

  void reset_counter(std::string const& name) override {
    boost::lock_guard<boost::mutex> lock(mutex_);
    find(name).c->reset();
  }

  void reset_all_counters() override {
    boost::lock_guard<boost::mutex> lock(mutex_);
    for (auto& entry : counters_) entry.second.c->reset();
  }

  counter_data get_counter_data(std::string const& name) override {
    counter_data data;
    boost::lock_guard<boost::mutex> lock(mutex_);
    take_snapshot(data, find(name));
    return data;
  }

  void collect_counter_data(std::vector<counter_data>& v) override {
    boost::lock_guard<boost::mutex> lock(mutex_);
    v.resize(counters_.size());
    auto out = v.begin();
    for (auto const& entry : counters_) take_snapshot(*out++, entry.second);
  }

 private:
  // Called with the lock held; the lock guard releases it when this throws.
  record& find(std::string const& name) {
    auto const it = counters_.find(name);
    if (it == counters_.end()) throw unknown_counter_exception();
    return it->second;
  }

  boost::mutex mutex_;  // its constructor throws boost::thread_resource_error
  std::map<std::string, record> counters_;
};

KU_CONSTINIT util::atomic_singleton<perf_manager_impl> the_registry;

}  // namespace

manager& manager::instance() { return the_registry.instance(); }

}  // namespace perf
}  // namespace ku

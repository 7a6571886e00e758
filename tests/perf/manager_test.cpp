// The counter registry: registration, lookup, reset and collection, the
// errors, and counting while other threads collect and register.
#include "ku/perf/manager.hpp"

#include <boost/variant/get.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using ku::perf::atomic_counter;
using ku::perf::manager;

manager& registry() { return manager::instance(); }

unsigned long value_of(manager::counter_data const& data) {
  EXPECT_EQ(1, data.value.which()) << "counters of the library yield unsigned long";
  return boost::get<unsigned long>(data.value);
}

std::vector<std::string> names(std::vector<manager::counter_data> const& data) {
  std::vector<std::string> out;
  for (auto const& d : data) out.push_back(d.name);
  return out;
}

// Registers a counter for the scope of one test.
struct registered {
  registered(std::string const& name, std::string const& category = "test") {
    registry().register_counter(&counter, category, name, name + " text3", name + " text4");
  }
  ~registered() { registry().unregister_counter(&counter); }
  atomic_counter<unsigned long> counter;
};

TEST(AtomicCounter, StartsAtZeroOverDirtyStorageAndCountsAsAnAtomic) {
  alignas(
      atomic_counter<unsigned long>) unsigned char storage[sizeof(atomic_counter<unsigned long>)];
  std::memset(storage, 0xa5, sizeof storage);
  auto* c = ::new (storage) atomic_counter<unsigned long>;
  EXPECT_EQ(0u, c->load());
  ++*c;
  c->fetch_add(4);
  *c += 2;
  EXPECT_EQ(7u, boost::get<unsigned long>(c->collect()));
  *c = 40;
  EXPECT_EQ(40u, c->load());
  c->reset();
  EXPECT_EQ(0u, c->load());
  c->~atomic_counter();
}

TEST(CounterValue, DefaultIsAlternativeZeroHoldingZero) {
  manager::counter_data const empty;
  EXPECT_EQ(0, empty.value.which());
  EXPECT_EQ(0L, boost::get<long>(empty.value));
  EXPECT_TRUE(empty.category.empty() && empty.name.empty() && empty.text3.empty() &&
              empty.text4.empty());
}

TEST(CounterRegistry, InstanceIsOneObject) {
  EXPECT_EQ(&manager::instance(), &manager::instance());
}

TEST(CounterRegistry, GetCounterDataCopiesTheRegistrationAndTheValue) {
  registered r("cache::hits", "cache");
  r.counter += 5;
  manager::counter_data const data = registry().get_counter_data("cache::hits");
  EXPECT_EQ("cache", data.category);
  EXPECT_EQ("cache::hits", data.name);
  EXPECT_EQ("cache::hits text3", data.text3);
  EXPECT_EQ("cache::hits text4", data.text4);
  EXPECT_EQ(5u, value_of(data));
}

TEST(CounterRegistry, DuplicateNameThrowsAndKeepsTheFirst) {
  registered first("dup");
  first.counter = 1;
  atomic_counter<unsigned long> second;
  second = 2;
  EXPECT_THROW(registry().register_counter(&second, "other", "dup", "", ""),
               manager::duplicate_name_exception);
  manager::counter_data const data = registry().get_counter_data("dup");
  EXPECT_EQ("test", data.category);
  EXPECT_EQ(1u, value_of(data));
  registry().unregister_counter(&second);  // not registered: changes nothing
  EXPECT_EQ(1u, value_of(registry().get_counter_data("dup")));
}

TEST(CounterRegistry, UnknownNamesThrow) {
  registered r("known");
  for (std::string const name : {"unknown", "know", "known ", ""}) {
    EXPECT_THROW(registry().reset_counter(name), manager::unknown_counter_exception) << name;
    EXPECT_THROW(registry().get_counter_data(name), manager::unknown_counter_exception) << name;
  }
  // The lock was released on the way out.
  EXPECT_NO_THROW(registry().reset_counter("known"));
}

TEST(CounterRegistry, NullCounterIsRefused) {
  EXPECT_THROW(registry().register_counter(nullptr, "c", "null", "", ""), std::invalid_argument);
  EXPECT_THROW(registry().get_counter_data("null"), manager::unknown_counter_exception);
}

TEST(CounterRegistry, CollectListsEveryCounterInByteOrderAndFitsTheVector) {
  // Byte order: upper case before lower case, a prefix before its extensions.
  registered b("b"), a("a"), upper_b("B"), ab("a::b"), a_("a:");
  b.counter = 1;
  a.counter = 2;
  upper_b.counter = 3;
  ab.counter = 4;
  a_.counter = 5;
  std::vector<manager::counter_data> data(40);  // more than there are counters
  registry().collect_counter_data(data);
  EXPECT_EQ((std::vector<std::string>{"B", "a", "a:", "a::b", "b"}), names(data));
  std::vector<unsigned long> values;
  for (auto const& d : data) values.push_back(value_of(d));
  EXPECT_EQ((std::vector<unsigned long>{3, 2, 5, 4, 1}), values);
  EXPECT_EQ("a text3", data[1].text3);

  std::vector<manager::counter_data> fresh;
  registry().collect_counter_data(fresh);
  EXPECT_EQ(names(data), names(fresh));
}

TEST(CounterRegistry, ResetOneOrAll) {
  registered x("x"), y("y");
  x.counter = 10;
  y.counter = 20;
  registry().reset_counter("x");
  EXPECT_EQ(0u, x.counter.load());
  EXPECT_EQ(20u, y.counter.load());
  x.counter = 11;
  registry().reset_all_counters();
  EXPECT_EQ(0u, x.counter.load());
  EXPECT_EQ(0u, y.counter.load());
}

TEST(CounterRegistry, UnregisterFreesTheNameForANewCounter) {
  {
    registered old("reused");
    old.counter = 9;
  }
  std::vector<manager::counter_data> data;
  registry().collect_counter_data(data);
  EXPECT_TRUE(data.empty());
  registered again("reused");
  EXPECT_EQ(0u, value_of(registry().get_counter_data("reused")));
}

TEST(CounterRegistry, UnregisterRemovesEveryNameOfTheCounter) {
  // The same counter under two names: once unregistered, neither name may
  // lead to it (it is about to be destroyed).
  {
    atomic_counter<unsigned long> twice;
    registry().register_counter(&twice, "c", "one", "", "");
    registry().register_counter(&twice, "c", "two", "", "");
    registry().unregister_counter(&twice);
  }
  std::vector<manager::counter_data> data;
  registry().collect_counter_data(data);
  EXPECT_TRUE(data.empty()) << data.size() << " registrations left";
}

TEST(CounterRegistry, CountsStayExactWhileOtherThreadsCollectAndRegister) {
  constexpr int counting_threads = 6, increments = 20000;
  registered shared("shared");
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < counting_threads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < increments; ++i) shared.counter.fetch_add(1, std::memory_order_relaxed);
    });
  std::thread churn([&] {  // registers and unregisters names of its own
    for (int i = 0; !done.load(); ++i) registered transient("transient" + std::to_string(i % 7));
  });
  std::thread collector([&] {
    std::vector<manager::counter_data> data;
    unsigned long last = 0;
    while (!done.load()) {
      registry().collect_counter_data(data);
      auto const it = std::find_if(data.begin(), data.end(), [](manager::counter_data const& d) {
        return d.name == "shared";
      });
      ASSERT_NE(data.end(), it);
      unsigned long const now = value_of(*it);
      EXPECT_GE(now, last) << "a counter that only grows was seen to shrink";
      last = now;
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  churn.join();
  collector.join();
  EXPECT_EQ(static_cast<unsigned long>(counting_threads) * increments,
            value_of(registry().get_counter_data("shared")));
}

}  // namespace

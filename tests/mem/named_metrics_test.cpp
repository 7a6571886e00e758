// named_metrics: its four names in the registry for exactly its lifetime,
// and a failed construction that leaves nothing registered.
#include "ku/mem/named_metrics.hpp"

#include "ku/perf/manager.hpp"

#include <boost/variant/get.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ku::mem::named_metrics;
using ku::perf::manager;

std::vector<manager::counter_data> collect() {
  std::vector<manager::counter_data> data;
  manager::instance().collect_counter_data(data);
  return data;
}

std::vector<std::string> registered_names() {
  std::vector<std::string> names;
  for (auto const& d : collect()) names.push_back(d.name);
  return names;
}

TEST(NamedMetrics, RegistersFourMemoryCountersUnderTheBaseName) {
  named_metrics heap("heap");
  heap.allocations = 1;
  heap.deallocations = 2;
  heap.instances = 3;
  heap.bytes = 4;
  auto const data = collect();
  ASSERT_EQ(4u, data.size());
  std::vector<std::string> const names{"heap::allocations", "heap::bytes", "heap::deallocations",
                                       "heap::instances"};
  unsigned long const values[] = {1, 4, 2, 3};
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(names[i], data[i].name);
    EXPECT_EQ("memory", data[i].category);
    EXPECT_EQ("", data[i].text3);
    EXPECT_EQ("", data[i].text4);
    EXPECT_EQ(values[i], boost::get<unsigned long>(data[i].value));
  }
}

TEST(NamedMetrics, CountersStartAtZero) {
  auto* metrics = new named_metrics("fresh");
  for (auto const& d : collect()) EXPECT_EQ(0u, boost::get<unsigned long>(d.value)) << d.name;
  delete metrics;
}

TEST(NamedMetrics, DestructionRemovesTheNamesAndFreesTheBase) {
  {
    named_metrics first("pool");
    ++first.allocations;
  }
  EXPECT_TRUE(registered_names().empty());
  named_metrics second("pool");
  EXPECT_EQ(0u, second.allocations.load());
  EXPECT_EQ(4u, registered_names().size());
}

TEST(NamedMetrics, FailedRegistrationLeavesNothingRegistered) {
  // Each of the four names taken in turn by somebody else: the bundle's
  // constructor throws and undoes whatever it had registered.
  for (std::string const suffix : {"::allocations", "::deallocations", "::instances", "::bytes"}) {
    SCOPED_TRACE(suffix);
    ku::perf::atomic_counter<unsigned long> squatter;
    manager::instance().register_counter(&squatter, "other", "cache" + suffix, "", "");
    EXPECT_THROW(named_metrics("cache"), manager::duplicate_name_exception) << suffix;
    EXPECT_EQ(std::vector<std::string>{"cache" + suffix}, registered_names()) << suffix;
    EXPECT_EQ("other", manager::instance().get_counter_data("cache" + suffix).category);
    manager::instance().unregister_counter(&squatter);
  }
  // A second bundle of the same base name fails the same way and leaves
  // the first one whole.
  named_metrics first("cache");
  EXPECT_THROW(named_metrics("cache"), manager::duplicate_name_exception);
  ++first.bytes;
  EXPECT_EQ(4u, registered_names().size());
  EXPECT_EQ(1u,
            boost::get<unsigned long>(manager::instance().get_counter_data("cache::bytes").value));
}

}  // namespace

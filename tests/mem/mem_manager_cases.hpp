// The memory manager's option strings and what they settle, run once with
// the instrumentation library present and once without it: each case in an
// init cycle of its own.
#ifndef KU_TESTS_MEM_MEM_MANAGER_CASES_HPP
#define KU_TESTS_MEM_MEM_MANAGER_CASES_HPP

#include "ku/app/init.hpp"
#include "ku/mem/mem_manager.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ku_test {

using feature = ku::mem::manager::feature;

struct option_case {
  char const* options;  // null: VORTEN_MEM_MGR unset
  // Report lines without their prefix; "%obs%" stands for the state of an
  // observation feature that the instrumentation library decides: "ENABLED"
  // with it, "NOT AVAILABLE" without.
  std::vector<std::string> lines;
  // Features on at the end; those after the bar only with the library.
  std::set<feature::type> on;
  std::set<feature::type> on_when_observed;
};

inline std::vector<option_case> const& option_cases() {
  static std::vector<option_case> const cases = {
      {nullptr, {}, {feature::pooling}, {}},
      {"", {}, {feature::pooling}, {}},
      {"default", {"using options 'default'"}, {feature::pooling}, {}},
      {"off", {"using options 'off'", "pooling is DISABLED"}, {}, {}},
      {"leakcheck",
       {"using options 'leakcheck'", "leak_checking is %obs%", "observation is %obs%",
        "pooling is DISABLED"},
       {},
       {feature::leak_checking, feature::observation}},
      {"debug",
       {"using options 'debug'", "alignment_checking is ENABLED", "integrity_checking is ENABLED",
        "leak_checking is %obs%", "new_handler is ENABLED", "observation is %obs%",
        "pooling is DISABLED"},
       {feature::alignment_checking, feature::integrity_checking, feature::new_handler},
       {feature::leak_checking, feature::observation}},
      {"fastdebug",
       {"using options 'fastdebug'", "alignment_checking is ENABLED", "new_handler is ENABLED",
        "observation is %obs%", "pooling is DISABLED"},
       {feature::alignment_checking, feature::new_handler},
       {feature::observation}},
      {"bogus,leakcheck",
       {"using options 'bogus,leakcheck'", "unrecognized option 'bogus'", "leak_checking is %obs%",
        "observation is %obs%"},
       {feature::pooling},
       {feature::leak_checking, feature::observation}},
      {"debug,release",
       {"using options 'debug,release'", "option 'release' must be listed first",
        "alignment_checking is ENABLED", "integrity_checking is ENABLED", "leak_checking is %obs%",
        "new_handler is ENABLED", "observation is %obs%", "pooling is DISABLED"},
       {feature::alignment_checking, feature::integrity_checking, feature::new_handler},
       {feature::leak_checking, feature::observation}},
      {"release,profile",
       {"using options 'release,profile'", "call_counters is NOT AVAILABLE",
        "call_timing is NOT AVAILABLE", "observation is %obs%"},
       {feature::pooling},
       {feature::observation}},
      {"profile",
       {"using options 'profile'", "call_counters is NOT AVAILABLE", "call_timing is NOT AVAILABLE",
        "observation is %obs%", "pooling is DISABLED"},
       {},
       {feature::observation}},
      {"callcounters",
       {"using options 'callcounters'", "call_counters is NOT AVAILABLE", "observation is %obs%",
        "pooling is DISABLED"},
       {},
       {feature::observation}},
      {"observation,noobservation",
       {"using options 'observation,noobservation'", "pooling is DISABLED"},
       {},
       {}},
      {"noobservation,leakcheck",
       {"using options 'noobservation,leakcheck'", "leak_checking is %obs%", "observation is %obs%",
        "pooling is DISABLED"},
       {},
       {feature::leak_checking, feature::observation}},
      {",,debug,",
       {"using options ',,debug,'", "alignment_checking is ENABLED",
        "integrity_checking is ENABLED", "leak_checking is %obs%", "new_handler is ENABLED",
        "observation is %obs%", "pooling is DISABLED"},
       {feature::alignment_checking, feature::integrity_checking, feature::new_handler},
       {feature::leak_checking, feature::observation}},
      {"DEBUG", {"using options 'DEBUG'", "unrecognized option 'DEBUG'"}, {feature::pooling}, {}},
      {" debug",
       {"using options ' debug'", "unrecognized option ' debug'"},
       {feature::pooling},
       {}},
      {"debug,nopooling,bogus",
       {"using options 'debug,nopooling,bogus'", "unrecognized option 'bogus'",
        "alignment_checking is ENABLED", "integrity_checking is ENABLED", "leak_checking is %obs%",
        "new_handler is ENABLED", "observation is %obs%", "pooling is DISABLED"},
       {feature::alignment_checking, feature::integrity_checking, feature::new_handler},
       {feature::leak_checking, feature::observation}},
      {"nopooling,pooling,aligncheck,integcheck,nointegcheck",
       {"using options 'nopooling,pooling,aligncheck,integcheck,nointegcheck'",
        "alignment_checking is ENABLED"},
       {feature::alignment_checking, feature::pooling},
       {}},
  };
  return cases;
}

inline std::vector<std::string> report_lines(ku::mem::manager const& m) {
  std::ostringstream text;
  m.write_messages(text);
  std::vector<std::string> lines;
  std::istringstream in(text.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void run_option_cases(bool observed) {
  for (option_case const& c : option_cases()) {
    std::string const label = c.options ? std::string("'") + c.options + "'" : "unset";
    if (c.options)
      ::setenv("VORTEN_MEM_MGR", c.options, 1);
    else
      ::unsetenv("VORTEN_MEM_MGR");
    ku::app::init guard;
    ku::mem::manager const& m = ku::mem::manager::instance();
    std::vector<std::string> expected;
    for (std::string line : c.lines) {
      std::size_t const at = line.find("%obs%");
      if (at != std::string::npos) line.replace(at, 5, observed ? "ENABLED" : "NOT AVAILABLE");
      expected.push_back("MEMORY MANAGEMENT: " + line);
    }
    EXPECT_EQ(report_lines(m), expected) << label;
    std::set<feature::type> on = c.on;
    if (observed) on.insert(c.on_when_observed.begin(), c.on_when_observed.end());
    for (feature::type t : m.list_feature_types())
      EXPECT_EQ(m.lookup_feature(t).enabled(), on.count(t) == 1)
          << label << ": " << m.lookup_feature(t).get_name();
    EXPECT_EQ(std::getenv("VORTEN_MEM_MGR"), nullptr) << label;
  }
}

}  // namespace ku_test

#endif

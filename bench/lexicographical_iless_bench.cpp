// Lookups in an environment-sized map ordered without case: our comparator
// (global locale's toupper, per call) against the anchor, strcasecmp.
#include <ku/util/lexicographical_iless.hpp>

#include <benchmark/benchmark.h>

#include <strings.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Both benchmarks run the same find loop over a std::map and differ only in the comparator passed
// as its template argument, so a gap between them comes from comparing keys.
struct strcasecmp_less {
  bool operator()(std::string const& a, std::string const& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

std::vector<std::string> environment_names() {
  std::vector<std::string> names;
  // 7919 shares no factor with 1000, so the 100 names are distinct and unsorted: i = 0, 1, 2 give
  // suffixes 0, 919, 838.
  for (int i = 0; i < 100; ++i) names.push_back("QZ_SETTING_" + std::to_string(i * 7919 % 1000));
  return names;
}

template <class Less>
void lookups(benchmark::State& state) {
  std::vector<std::string> const names = environment_names();
  std::map<std::string, std::string, Less> env;
  for (auto const& n : names) env[n] = "value";
  std::size_t i = 0;
  for (auto _ : state) {
    // Every lookup finds its key.
    benchmark::DoNotOptimize(env.find(names[i++ % names.size()]));
  }
}

void BM_IlessMapFind(benchmark::State& state) { lookups<ku::util::lexicographical_iless>(state); }
BENCHMARK(BM_IlessMapFind);

void BM_Anchor_StrcasecmpMapFind(benchmark::State& state) { lookups<strcasecmp_less>(state); }
BENCHMARK(BM_Anchor_StrcasecmpMapFind);

}  // namespace

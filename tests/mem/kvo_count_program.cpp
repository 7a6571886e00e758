// A real program for the interposer's tests: `kvo_count_program K` runs a
// fixed workload (std::string, std::map, strdup, realloc growth) K times.
// Under the interposer it observes the workload and prints "allocs N frees M"
// as valgrind counts them; without it, it only runs the workload.
#include "counting_observer.hpp"
#include "ku/mem/QObserverAdmin.hpp"

#include <boost/make_shared.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

void workload(int repetitions) {
  for (int i = 0; i < repetitions; ++i) {
    std::map<std::string, std::string> m;
    for (int j = 0; j < 40; ++j) {
      std::string key = "a key long enough for the heap " + std::to_string(i * 100 + j);
      char* copy = strdup(key.c_str());
      m[key] = copy;
      std::free(copy);
    }
    std::string grown;
    for (int j = 0; j < 200; ++j) grown += "grows by doubling ";
    char* buffer = nullptr;
    for (std::size_t n = 16; n <= 4096; n *= 2)
      buffer = static_cast<char*>(std::realloc(buffer, n));
    std::free(buffer);
    void* q = std::calloc(10, 8);
    std::free(q);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int const repetitions = argc > 1 ? std::atoi(argv[1]) : 1;
  auto admin = ku::mem::detail::QObserverAdmin_api_init(true);
  if (!admin) {
    workload(repetitions);
    return 0;
  }
  auto counter = boost::make_shared<counting_observer>();
  admin->add(counter);
  workload(repetitions);
  admin->remove(counter);
  std::printf("allocs %ld frees %ld\n", counter->allocs(), counter->frees());
  return 0;
}

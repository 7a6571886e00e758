#include "state/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace ku {
namespace state {
namespace detail {

void fatal(const char* message, const char* path, int line, const char* function) {
  std::fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %d.\n", message, function, path, line);
  std::abort();
}

}  // namespace detail
}  // namespace state
}  // namespace ku

#include "ku/perf/counter.hpp"

namespace ku {
namespace perf {

counter::~counter() = default;

template class atomic_counter<unsigned long>;

}  // namespace perf
}  // namespace ku

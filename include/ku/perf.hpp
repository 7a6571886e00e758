// Everything of the perf area.
#ifndef KU_PERF_HPP
#define KU_PERF_HPP

#include "ku/perf/counter.hpp"
#include "ku/perf/manager.hpp"

#endif

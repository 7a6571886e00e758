// Everything of the perf area.
#ifndef KU_PERF_HPP
#define KU_PERF_HPP

#endif

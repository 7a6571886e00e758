// Everything of the mem area.
#ifndef KU_MEM_HPP
#define KU_MEM_HPP

#include "ku/mem/named_metrics.hpp"

#endif

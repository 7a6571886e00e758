// Everything of the mem area.
#ifndef KU_MEM_HPP
#define KU_MEM_HPP

#include "ku/mem/QObserverAdmin.hpp"
#include "ku/mem/QObserverBase.hpp"
#include "ku/mem/aligned_heap.hpp"
#include "ku/mem/darwin_category.hpp"
#include "ku/mem/kvo.hpp"
#include "ku/mem/leaks_observer.hpp"
#include "ku/mem/leaks_session.hpp"
#include "ku/mem/managed_pool.hpp"
#include "ku/mem/mem_debug.hpp"
#include "ku/mem/mem_manager.hpp"
#include "ku/mem/named_metrics.hpp"
#include "ku/mem/page.hpp"
#include "ku/mem/physical_memory.hpp"
#include "ku/mem/stats.hpp"

#endif

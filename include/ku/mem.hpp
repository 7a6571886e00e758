// Everything of the mem area.
#ifndef KU_MEM_HPP
#define KU_MEM_HPP

#include "ku/mem/QObserverAdmin.hpp"
#include "ku/mem/QObserverBase.hpp"
#include "ku/mem/kvo.hpp"
#include "ku/mem/leaks_observer.hpp"

#endif

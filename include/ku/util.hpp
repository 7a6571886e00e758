// Everything of the util area.
#ifndef KU_UTIL_HPP
#define KU_UTIL_HPP

#include "ku/util/atomic_singleton.hpp"
#include "ku/util/hazard_managed_object.hpp"
#include "ku/util/lexicographical_iless.hpp"
#include "ku/util/scope_guard.hpp"
#include "ku/util/timer_manager.hpp"
#include "ku/util/type_erase.hpp"

#endif

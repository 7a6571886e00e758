// Everything of the util area.
#ifndef KU_UTIL_HPP
#define KU_UTIL_HPP

#include <ku/util/hazard_managed_object.hpp>
#include <ku/util/timer_manager.hpp>

#endif

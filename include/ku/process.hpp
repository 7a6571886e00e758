// Everything of the process area.
#ifndef KU_PROCESS_HPP
#define KU_PROCESS_HPP

#include "ku/process/which.hpp"

#endif

// Everything of the log area.
#ifndef KU_LOG_HPP
#define KU_LOG_HPP

#include "ku/log/admin.hpp"
#include "ku/log/diagnostic_logger.hpp"
#include "ku/log/event_types.hpp"

#endif

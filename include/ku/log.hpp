// Everything of the log area that is light to include. The diagnostic logger,
// its domain feature and the domain filter bring in Boost.Log's logger
// sources and filters; include them on their own:
// ku/log/diagnostic_logger.hpp, ku/log/domain_feature.hpp,
// ku/log/domain_attribute.hpp.
#ifndef KU_LOG_HPP
#define KU_LOG_HPP

#include "ku/log/admin.hpp"
#include "ku/log/event_types.hpp"

#endif

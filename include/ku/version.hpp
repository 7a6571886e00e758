// The library's version and build date, exported as data so that tools can
// read them from a loaded image.
#ifndef KU_VERSION_HPP
#define KU_VERSION_HPP

#include "ku/config.hpp"

KU_API extern const char* const libqzku_version;     // "major.minor.patch"
KU_API extern const char* const libqzku_build_date;  // "YYYY-MM-DD", UTC

#endif

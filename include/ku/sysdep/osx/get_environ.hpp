// The calling process's environment block as the platform keeps it: a
// null-terminated array of "name=value" strings, not copied. Read it
// without a concurrent setenv or putenv on another thread.
#ifndef KU_SYSDEP_OSX_GET_ENVIRON_HPP
#define KU_SYSDEP_OSX_GET_ENVIRON_HPP

#include "ku/config.hpp"

namespace ku::sysdep::osx {

KU_API char** get_environ();

}  // namespace ku::sysdep::osx

#endif

#include "ku/sysdep/osx/get_environ.hpp"

#include "ku_platform/environ_block.hpp"

namespace ku::sysdep::osx {

char** get_environ() { return *platform::environ_block(); }

}  // namespace ku::sysdep::osx

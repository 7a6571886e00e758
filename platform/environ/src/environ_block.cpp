#include "ku_platform/environ_block.hpp"

#include <unistd.h>

namespace ku::platform {

char*** environ_block() noexcept { return &environ; }

}  // namespace ku::platform

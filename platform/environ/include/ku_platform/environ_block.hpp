// Where the process keeps its environment block: the address of the pointer
// to a null-terminated array of "name=value" strings. The block itself is
// the platform's; nothing is copied, and setenv or putenv may replace it.
#ifndef KU_PLATFORM_ENVIRON_BLOCK_HPP
#define KU_PLATFORM_ENVIRON_BLOCK_HPP

namespace ku::platform {

char*** environ_block() noexcept;

}  // namespace ku::platform

#endif

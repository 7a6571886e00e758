// fast_exit: ends the process at once.
#ifndef KU_APP_FAST_EXIT_HPP
#define KU_APP_FAST_EXIT_HPP

#include "ku/config.hpp"

namespace ku {
namespace app {

// Ends the process with `status` through _exit: no exit hook, no atexit
// handler, no static destructor and no stream flush runs.
[[noreturn]] KU_API void fast_exit(int status) noexcept;

}  // namespace app
}  // namespace ku

#endif

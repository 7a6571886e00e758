#include "ku/app/fast_exit.hpp"

#include <unistd.h>

namespace ku {
namespace app {

void fast_exit(int status) noexcept { ::_exit(status); }

}  // namespace app
}  // namespace ku

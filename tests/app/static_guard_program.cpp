// Its guard is a static object: its exit hooks run during static destruction.
#include <ku/app/init.hpp>

#include <unistd.h>

bool static_guard_hooks_connected();

int main() {
  if (!static_guard_hooks_connected()) return 1;
  static ku::app::init guard;
  (void)!::write(1, "main\n", 5);
  return 0;
}

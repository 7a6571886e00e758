// Its guard is a static object: its exit hooks run during static destruction.
#include <ku/app/init.hpp>

#include <unistd.h>

int main() {
  static ku::app::init guard;
  (void)!::write(1, "main\n", 5);
  return 0;
}

// A library whose static initialiser connects hooks when it is loaded.
#include <ku/app/init.hpp>

#include <unistd.h>

#include <cstring>

namespace {

void say(char const* text) { (void)!::write(1, text, std::strlen(text)); }

bool const connected = [] {
  ku::app::init::connect(
      2, [](int&, char const**&, char const**) { say("init late\n"); }, [] { say("exit late\n"); });
  ku::app::init::connect(
      1, [](int&, char const**&, char const**) { say("init early\n"); },
      [] { say("exit early\n"); });
  return true;
}();

}  // namespace

// Referenced by the program so that the linker keeps the library.
bool static_guard_hooks_connected();
bool static_guard_hooks_connected() { return connected; }

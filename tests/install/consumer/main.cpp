// A program built against the installed library only.
#include <ku/ku.hpp>

#include <cstring>
#include <iostream>


int main() {
  if (libqzku_version == nullptr || std::strlen(libqzku_version) == 0) return 1;
  std::cout << "qzku " << libqzku_version << "\n";
  return 0;
}

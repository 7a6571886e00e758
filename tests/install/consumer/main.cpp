// A program built against the installed library only.
#include <ku/ku.hpp>
#include <ku/log/diagnostic_logger.hpp>

#include <cstring>
#include <iostream>
#include <stdexcept>

int main() {
  if (libqzku_version == nullptr || std::strlen(libqzku_version) == 0) return 1;
  std::cout << "qzku " << libqzku_version << "\n";
  // An exception of the library's family, caught through its interface.
  try {
    throw ku::except::MakeException(std::invalid_argument("consumer check"));
  } catch (ku::except::IInternalException const& e) {
    if (std::strcmp(e.what(), "consumer check") != 0) return 2;
  }
  // A diagnostic logger brings up the administrator; its core is Boost.Log's.
  ku::log::diagnostic_logger lg("consumer");
  KU_LOG(lg, ku::log::info) << "goes nowhere: nothing selected";
  if (!ku::log::admin().core()) return 3;
  ku::util::scope_guard guard([] { std::cout << "guard ran\n"; });
  return 0;
}

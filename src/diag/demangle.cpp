#include "ku/diag/detail/demangle.hpp"

#include "ku/except/bad_alloc.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace ku {
namespace diag {
namespace detail {

std::string demangle_typeid_name(char const* name, bool throw_on_error) {
  if (name == nullptr || name[0] == '\0') {
    if (throw_on_error) throw std::invalid_argument("<null>");
    return std::string();
  }
  std::string result(name);
  int status = 0;
  // Owned at once, so the runtime's buffer is freed on every path; a
  // unique_ptr cannot itself fail to be made.
  std::unique_ptr<char, void (*)(void*)> const demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  switch (status) {
    case 0: result = demangled.get(); break;
    case -1:
      if (throw_on_error) throw ku::except::bad_alloc();
      break;
    case -2:
      if (throw_on_error) throw std::invalid_argument(name);
      break;
    default: result = "!! __cxa_demangle failed !!"; break;
  }
  return result;
}

}  // namespace detail
}  // namespace diag
}  // namespace ku

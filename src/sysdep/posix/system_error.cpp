/*
 * Builds a boost::system::system_error in the generic category, so the number is read as an errno
 * value, then throws it or returns its text.
 */
#include "ku/sysdep/posix/system_error.hpp"

#include <boost/system/system_error.hpp>

namespace ku::sysdep::posix {

void throw_system_error(int error_number, char const* what) {
  throw boost::system::system_error(error_number, boost::system::generic_category(), what);
}

std::string system_error_text(int error_number, char const* what) {
  return boost::system::system_error(error_number, boost::system::generic_category(), what).what();
}

}  // namespace ku::sysdep::posix

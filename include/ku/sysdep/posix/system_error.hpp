// Failing system calls, reported the library's one way.
//
// A failing call becomes a boost::system::system_error that carries errno in
// boost::system::generic_category() and names the call (or the call with its
// arguments) as its what-argument, so what() reads "<call>: <message>".
#ifndef KU_SYSDEP_POSIX_SYSTEM_ERROR_HPP
#define KU_SYSDEP_POSIX_SYSTEM_ERROR_HPP

#include "ku/config.hpp"

#include <string>

namespace ku::sysdep::posix {

// Throws boost::system::system_error(error_number, generic, what).
[[noreturn]] KU_API void throw_system_error(int error_number, char const* what);

// The what() text that throw_system_error would give: what, ": " and the
// system's message for error_number. For errors of other classes that quote it.
KU_API std::string system_error_text(int error_number, char const* what);

}  // namespace ku::sysdep::posix

#endif

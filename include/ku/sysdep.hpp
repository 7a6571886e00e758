// Everything of the sysdep area.
#ifndef KU_SYSDEP_HPP
#define KU_SYSDEP_HPP

#include "ku/sysdep/osx/get_environ.hpp"
#include "ku/sysdep/posix/iopipe_device_impl.hpp"
#include "ku/sysdep/posix/output_file.hpp"
#include "ku/sysdep/posix/process_impl.hpp"
#include "ku/sysdep/posix/standard_password_info.hpp"
#include "ku/sysdep/posix/system_error.hpp"

#endif

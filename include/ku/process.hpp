// Everything of the process area.
#ifndef KU_PROCESS_HPP
#define KU_PROCESS_HPP

#include "ku/process/command.hpp"
#include "ku/process/context.hpp"
#include "ku/process/iopipe.hpp"
#include "ku/process/iopipe_descriptor.hpp"
#include "ku/process/iopipe_device.hpp"
#include "ku/process/iopipe_error.hpp"
#include "ku/process/iopipe_handles.hpp"
#include "ku/process/mock_process.hpp"
#include "ku/process/process.hpp"
#include "ku/process/process_error.hpp"
#include "ku/process/redirections.hpp"
#include "ku/process/status.hpp"
#include "ku/process/which.hpp"

#endif

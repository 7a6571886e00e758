// The whole library.
#ifndef KU_KU_HPP
#define KU_KU_HPP

#include "ku/version.hpp"

#include "ku/except.hpp"
#include "ku/diag.hpp"
#include "ku/app.hpp"
#include "ku/util.hpp"
#include "ku/io.hpp"
#include "ku/test.hpp"
#include "ku/state.hpp"
#include "ku/log.hpp"
#include "ku/mem.hpp"
#include "ku/perf.hpp"
#include "ku/process.hpp"
#include "ku/sysdep.hpp"

#endif

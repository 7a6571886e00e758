// The whole library.
#ifndef KU_KU_HPP
#define KU_KU_HPP

#include "ku/app.hpp"
#include "ku/diag.hpp"
#include "ku/except.hpp"
#include "ku/io.hpp"
#include "ku/log.hpp"
#include "ku/mem.hpp"
#include "ku/perf.hpp"
#include "ku/process.hpp"
#include "ku/state.hpp"
#include "ku/sysdep.hpp"
#include "ku/test.hpp"
#include "ku/util.hpp"
#include "ku/version.hpp"

#endif

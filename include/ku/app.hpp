// Everything of the app area.
#ifndef KU_APP_HPP
#define KU_APP_HPP

#include "ku/app/fast_exit.hpp"
#include "ku/app/init.hpp"
#include "ku/app/scoped_singleton.hpp"

#endif

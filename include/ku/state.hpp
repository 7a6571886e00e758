// Everything of the state area.
#ifndef KU_STATE_HPP
#define KU_STATE_HPP

#include "ku/state/contexts.hpp"
#include "ku/state/errors.hpp"
#include "ku/state/key.hpp"
#include "ku/state/scope.hpp"
#include "ku/state/this_thread_context.hpp"
#include "ku/state/typed_key.hpp"

#endif

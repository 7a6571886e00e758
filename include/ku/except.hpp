// Everything of the except area.
#ifndef KU_EXCEPT_HPP
#define KU_EXCEPT_HPP

#include "ku/except/bad_alloc.hpp"
#include "ku/except/exception.hpp"
#include "ku/except/invalid_error_id.hpp"
#include "ku/except/make_exception.hpp"
#include "ku/except/msg_id_exception.hpp"

#endif

// Everything of the except area.
#ifndef KU_EXCEPT_HPP
#define KU_EXCEPT_HPP

#include "ku/except/exception.hpp"
#include "ku/except/make_exception.hpp"

#endif

// Everything of the test area.
#ifndef KU_TEST_HPP
#define KU_TEST_HPP

#include "ku/test/terminate_handler.hpp"
#include "ku/test/whoopsiecator.hpp"

#endif

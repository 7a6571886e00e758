// Everything of the io area.
#ifndef KU_IO_HPP
#define KU_IO_HPP

#include "ku/io/uostream.hpp"
#include "ku/io/ustreambuf_adaptor.hpp"
#include "ku/io/ustreambuf_aggregator.hpp"
#include "ku/io/ustring_output.hpp"

#endif

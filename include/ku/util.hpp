// Everything of the util area.
#ifndef KU_UTIL_HPP
#define KU_UTIL_HPP

#endif

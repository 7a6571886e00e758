// Everything of the sysdep area.
#ifndef KU_SYSDEP_HPP
#define KU_SYSDEP_HPP

#endif

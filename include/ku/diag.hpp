// Everything of the diag area.
#ifndef KU_DIAG_HPP
#define KU_DIAG_HPP

#endif

// Everything of the state area.
#ifndef KU_STATE_HPP
#define KU_STATE_HPP

#endif

// Everything of the except area.
#ifndef KU_EXCEPT_HPP
#define KU_EXCEPT_HPP

#endif

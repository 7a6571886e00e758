// Everything of the io area.
#ifndef KU_IO_HPP
#define KU_IO_HPP

#endif

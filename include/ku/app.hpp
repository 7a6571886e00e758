// Everything of the app area.
#ifndef KU_APP_HPP
#define KU_APP_HPP

#endif

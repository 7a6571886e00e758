// Build configuration shared by every public header.
//
// The library is built with hidden visibility: only what is marked KU_API is
// exported from libqzku.so. Exception classes and everything whose typeinfo
// crosses the library boundary must carry it, so that a catch in a program
// matches a throw in the library.
#ifndef KU_CONFIG_HPP
#define KU_CONFIG_HPP

#define KU_API __attribute__((visibility("default")))
#define KU_HIDDEN __attribute__((visibility("hidden")))

#endif

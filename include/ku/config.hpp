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

// Requires constant initialisation of a variable of static storage duration:
// the build fails if it would need a dynamic initialiser. Objects that must be
// usable from any static initialiser (before their own unit has run) use it.
// Write it first: `KU_CONSTINIT static T x;` (clang's form is an attribute).
#if defined(__clang__)
#define KU_CONSTINIT [[clang::require_constant_initialization]]
#else
#define KU_CONSTINIT __constinit
#endif

#endif

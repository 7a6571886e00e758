// The user a child is started as: its user-database entry and the check of
// the password the caller gave for it.
//
// The lookup grows its buffer from sysconf(_SC_GETPW_R_SIZE_MAX) (or 1024)
// by doubling, up to 102400 bytes; past that it gives up with
// boost::system::system_error "memory issue with getpwnam_r". An unknown user
// is process_bad_user "Invalid user name <name>".
//
// The password check fails closed: it passes only when the password hashes to
// the stored hash, and every other outcome (no usable hash, a locked or empty
// field, an error of any call) is a failed check.
//  - A traditional 13-character DES hash is checked with DES_fcrypt.
//  - Any other hash ($y$, $6$, $2b$, ...) is checked with the system's
//    crypt_r, which knows every method the system uses.
//  - "x" says the real hash lives in the shadow file (as on Linux): the check
//    then reads the shadow entry (getspnam_r, which needs root) and verifies
//    that hash the same way.
// Hashes are compared in constant time, and the buffers that held hashes are
// wiped afterwards. Nothing is stored beyond the object's life.
#ifndef KU_SYSDEP_POSIX_STANDARD_PASSWORD_INFO_HPP
#define KU_SYSDEP_POSIX_STANDARD_PASSWORD_INFO_HPP

#include "ku/config.hpp"

#include <pwd.h>

#include <memory>
#include <string>
#include <vector>

namespace ku::sysdep::posix {

struct KU_API standard_password_info {
  standard_password_info();
  ~standard_password_info();
  standard_password_info(standard_password_info const&) = delete;
  standard_password_info& operator=(standard_password_info const&) = delete;

  // Fills entry and result for the named user, or throws.
  void set_standard_password(char const* user_name);

  // Checks the password against the entry found; sets and returns
  // password_ok. False when no user was looked up.
  bool check_password(char const* password);

  passwd* result = nullptr;  // &entry once the user was found
  passwd entry{};            // its strings point into buffer
  long buffer_size;
  std::vector<char> buffer;
  bool password_ok = false;
};

// Lookup and check for starting a child as a user: throws process_bad_user
// "Invalid user name <name>" or "Invalid password specified for user <name>",
// or the lookup's system_error.
KU_API std::unique_ptr<standard_password_info> authenticate_user(std::string const& user_name,
                                                                 std::string const& password);

}  // namespace ku::sysdep::posix

#endif

#include "ku/sysdep/posix/standard_password_info.hpp"

#include "ku/process/process_error.hpp"
#include "ku/sysdep/posix/system_error.hpp"

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <crypt.h>
#include <shadow.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ku::sysdep::posix {

namespace {

constexpr long largest_buffer = 102400;

long initial_buffer_size() {
  long const size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return size < 1 ? 1024 : size;
}

// Thirteen characters of the crypt alphabet: two of salt, eleven of hash.
bool is_des_hash(char const* s) {
  static char const alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::size_t const n = std::strlen(s);
  return n == 13 && std::strspn(s, alphabet) == 13;
}

bool equal_in_constant_time(char const* computed, char const* stored) {
  std::size_t const n = std::strlen(stored);
  return std::strlen(computed) == n && CRYPTO_memcmp(computed, stored, n) == 0;
}

bool des_matches(char const* password, char const* stored) {
  char out[32] = {};
  char const* const hashed = DES_fcrypt(password, stored, out);
  bool const ok = hashed != nullptr && equal_in_constant_time(hashed, stored);
  OPENSSL_cleanse(out, sizeof out);
  return ok;
}

bool crypt_matches(char const* password, char const* stored) {
  auto data = std::make_unique<crypt_data>();  // zeroed, as crypt_r asks
  char const* const hashed = ::crypt_r(password, stored, data.get());
  // libxcrypt answers a failure with a text starting with '*', which no
  // stored hash we get here starts with.
  bool const ok = hashed != nullptr && hashed[0] != '*' && equal_in_constant_time(hashed, stored);
  OPENSSL_cleanse(data.get(), sizeof *data);
  return ok;
}

// Empty (no password at all), '!' or '*' (locked, or no login): never a pass.
bool hash_matches(char const* password, char const* stored) {
  if (stored == nullptr || stored[0] == '\0' || stored[0] == '!' || stored[0] == '*') return false;
  return is_des_hash(stored) ? des_matches(password, stored) : crypt_matches(password, stored);
}

// The shadow entry's hash, read with a buffer that grows as the passwd one
// does. Any failure is a failed check.
bool shadow_matches(char const* user_name, char const* password) {
  std::vector<char> buffer(static_cast<std::size_t>(initial_buffer_size()));
  bool ok = false;
  for (;;) {
    spwd entry{};
    spwd* found = nullptr;
    int const rc = ::getspnam_r(user_name, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && static_cast<long>(buffer.size()) * 2 <= largest_buffer) {
      buffer.assign(buffer.size() * 2, '\0');
      continue;
    }
    ok = rc == 0 && found != nullptr && hash_matches(password, found->sp_pwdp);
    break;
  }
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return ok;
}

}  // namespace

standard_password_info::standard_password_info()
    : buffer_size(initial_buffer_size()), buffer(static_cast<std::size_t>(buffer_size)) {}

standard_password_info::~standard_password_info() { OPENSSL_cleanse(buffer.data(), buffer.size()); }

void standard_password_info::set_standard_password(char const* user_name) {
  std::string const name = user_name ? user_name : "";
  for (;;) {
    int const rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(),
                                static_cast<std::size_t>(buffer_size), &result);
    if (rc == 0 && result != nullptr) return;
    // Some user-database modules answer "no such user" with ENOENT or ESRCH
    // rather than 0 and no entry (getpwnam_r(3) allows both).
    if (rc == 0 || rc == ENOENT || rc == ESRCH) {
      result = nullptr;
      throw process::process_bad_user("Invalid user name " + name);
    }
    if (rc != ERANGE) throw_system_error(rc, "getpwnam_r");
    if (buffer_size * 2 > largest_buffer) throw_system_error(rc, "memory issue with getpwnam_r");
    buffer_size *= 2;
    buffer.resize(static_cast<std::size_t>(buffer_size), '\0');
  }
}

bool standard_password_info::check_password(char const* password) {
  password_ok = false;
  if (result == nullptr || password == nullptr) return false;
  char const* const stored = entry.pw_passwd;
  if (stored != nullptr && std::strcmp(stored, "x") == 0)
    password_ok = shadow_matches(entry.pw_name, password);
  else
    password_ok = hash_matches(password, stored);
  return password_ok;
}

std::unique_ptr<standard_password_info> authenticate_user(std::string const& user_name,
                                                          std::string const& password) {
  // A NUL would cut the name or password short in the C calls below: a
  // different user, or a shorter password, would be checked.
  bool const cut_short = user_name.find('\0') != std::string::npos;
  if (cut_short) throw process::process_bad_user("Invalid user name " + user_name);
  auto info = std::make_unique<standard_password_info>();
  info->set_standard_password(user_name.c_str());
  if (password.find('\0') != std::string::npos || !info->check_password(password.c_str()))
    throw process::process_bad_user("Invalid password specified for user " + user_name);
  return info;
}

}  // namespace ku::sysdep::posix

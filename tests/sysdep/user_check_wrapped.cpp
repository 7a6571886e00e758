// The user lookup and password check against a made-up user database that
// libnss_wrapper serves (set up in this folder's CMakeLists.txt). Every hash
// in it is of the password "s3cret".
#include "ku/process/process_error.hpp"
#include "ku/sysdep/posix/standard_password_info.hpp"

#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <crypt.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using ku::sysdep::posix::authenticate_user;
using ku::sysdep::posix::standard_password_info;

class MadeUpUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("NSS_WRAPPER_PASSWD"), nullptr) << "run through ctest";
  }
};

TEST_F(MadeUpUsers, LookupFillsTheEntryFromTheDatabase) {
  standard_password_info info;
  EXPECT_EQ(info.result, nullptr);
  EXPECT_GE(info.buffer_size, 1024);
  EXPECT_EQ(info.buffer.size(), static_cast<std::size_t>(info.buffer_size));
  EXPECT_FALSE(info.password_ok);
  info.set_standard_password("des_user");
  ASSERT_EQ(info.result, &info.entry);
  EXPECT_STREQ(info.entry.pw_name, "des_user");
  EXPECT_EQ(info.entry.pw_uid, 4201u);
  EXPECT_EQ(info.entry.pw_gid, 4301u);
  EXPECT_STREQ(info.entry.pw_dir, "/home/des");
}

TEST_F(MadeUpUsers, UnknownUserIsABadUser) {
  for (std::string const& name :
       {std::string("nobody_made_up"), std::string(), std::string("des_user\0x", 10)}) {
    EXPECT_THAT([&] { authenticate_user(name, "s3cret"); },
                testing::ThrowsMessage<ku::process::process_bad_user>(
                    testing::StrEq(("Invalid user name " + name).c_str())))  // what() ends at a NUL
        << name;
  }
}

// 5000 bytes of comment need 8192 bytes of buffer: two doublings from 1024.
TEST_F(MadeUpUsers, BufferGrowsForLargeEntriesUpToItsLimit) {
  standard_password_info info;
  long const start = info.buffer_size;
  info.set_standard_password("big_user");
  ASSERT_NE(info.result, nullptr);
  EXPECT_EQ(std::strlen(info.entry.pw_gecos), 5000u);
  EXPECT_GT(info.buffer_size, start);
  EXPECT_EQ(info.buffer.size(), static_cast<std::size_t>(info.buffer_size));

  standard_password_info huge;
  try {
    huge.set_standard_password("huge_user");
    ADD_FAILURE() << "a 120000-byte entry fit";
  } catch (boost::system::system_error const& e) {
    EXPECT_STREQ(e.what(), "memory issue with getpwnam_r: Numerical result out of range");
    EXPECT_EQ(e.code().value(), ERANGE);
  }
  EXPECT_LE(huge.buffer_size, 102400);
  EXPECT_EQ(huge.result, nullptr);
}

TEST_F(MadeUpUsers, RightPasswordPassesForEveryHashMethod) {
  for (char const* user : {"des_user", "sha_user", "yes_user", "bcrypt_user", "big_user"}) {
    standard_password_info info;
    info.set_standard_password(user);
    EXPECT_TRUE(info.check_password("s3cret")) << user;
    EXPECT_TRUE(info.password_ok);
    // The system's own crypt agrees with the stored hash: the fixture is real.
    crypt_data data{};
    EXPECT_STREQ(crypt_r("s3cret", info.entry.pw_passwd, &data), info.entry.pw_passwd) << user;
    EXPECT_NO_THROW(authenticate_user(user, "s3cret"));
  }
}

TEST_F(MadeUpUsers, WrongPasswordFails) {
  for (char const* user : {"des_user", "sha_user", "yes_user", "bcrypt_user"}) {
    for (std::string const& password : {std::string("wrong"), std::string(), std::string("s3cre"),
                                        std::string("S3cret"), std::string("s3cret\0", 7)}) {
      standard_password_info info;
      info.set_standard_password(user);
      if (password.find('\0') == std::string::npos) {
        EXPECT_FALSE(info.check_password(password.c_str())) << user << " / " << password;
        EXPECT_FALSE(info.password_ok);
      }
      EXPECT_THAT([&] { authenticate_user(user, password); },
                  testing::ThrowsMessage<ku::process::process_bad_user>(
                      testing::StrEq(std::string("Invalid password specified for user ") + user)))
          << user << " with " << password;
    }
  }
}

// Fields that hold no usable hash never pass, whatever the password: the
// old DES routine returns null for them, and would otherwise leave the
// field's own characters in its output. "x" sends the check to the shadow
// file, where these made-up users do not exist.
TEST_F(MadeUpUsers, FieldsWithoutAHashNeverPass) {
  for (char const* user :
       {"shadowed", "locked_star", "locked_bang", "no_password", "locked_des", "short_des"}) {
    standard_password_info info;
    info.set_standard_password(user);
    char const* const field = info.entry.pw_passwd;
    for (char const* password : {"s3cret", "", "x", "*", "!", field}) {
      EXPECT_FALSE(info.check_password(password)) << user << " / " << password;
      EXPECT_FALSE(info.password_ok);
    }
  }
}

TEST_F(MadeUpUsers, CheckWithoutLookupFails) {
  standard_password_info info;
  EXPECT_FALSE(info.check_password("s3cret"));
  EXPECT_FALSE(info.check_password(nullptr));
}

}  // namespace

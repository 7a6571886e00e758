// The exception family: which handlers catch what, the texts, and that the
// exact type survives copying, Boost's exception_ptr and thread hops.
#include "ku/except/make_exception.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>

namespace {

using ku::except::MakeException;
using invalid_argument_error =
    ku::except::detail::AnonymousInternalException<std::invalid_argument>;

// What a handler for Handler sees of `thrower`'s exception ("" if it is not caught).
template <class Handler, class Thrower>
std::string what_caught_as(Thrower thrower) {
  try {
    try {
      thrower();
    } catch (Handler const& e) {
      if constexpr (std::is_base_of<boost::exception, Handler>::value &&
                    !std::is_base_of<std::exception, Handler>::value &&
                    !std::is_base_of<ku::except::IException, Handler>::value) {
        return dynamic_cast<std::exception const&>(e).what();
      } else {
        return e.what();
      }
    }
  } catch (...) {
  }
  return "";
}

TEST(ExceptionFamily, MadeExceptionIsCaughtByEveryBaseWithTheSameText) {
  auto thrower = [] { throw MakeException(std::invalid_argument("no such key: 42")); };
  EXPECT_EQ(what_caught_as<std::invalid_argument>(thrower), "no such key: 42");
  EXPECT_EQ(what_caught_as<std::logic_error>(thrower), "no such key: 42");
  EXPECT_EQ(what_caught_as<ku::except::IInternalException>(thrower), "no such key: 42");
  EXPECT_EQ(what_caught_as<ku::except::IException>(thrower), "no such key: 42");
  EXPECT_EQ(what_caught_as<boost::exception>(thrower), "no such key: 42");
  EXPECT_EQ(what_caught_as<std::exception>(thrower), "no such key: 42");
  EXPECT_EQ(what_caught_as<ku::except::IUserException>(thrower), "");
}

TEST(ExceptionFamily, MadeExceptionCarriesNoThrowLocationOrInformation) {
  try {
    throw MakeException(std::runtime_error("boom"));
  } catch (boost::exception const& e) {
    EXPECT_EQ(boost::get_error_info<boost::throw_line>(e), nullptr);
    EXPECT_EQ(boost::get_error_info<boost::throw_function>(e), nullptr);
    EXPECT_EQ(boost::get_error_info<boost::throw_file>(e), nullptr);
    std::string const report = boost::diagnostic_information(e);
    EXPECT_NE(report.find("Throw location unknown"), std::string::npos) << report;
    EXPECT_NE(report.find("boom"), std::string::npos) << report;
  }
}

TEST(ExceptionFamily, StandardBaseGivesTheText) {
  struct plain : ku::except::Exception<ku::except::IInternalException, std::exception> {
    boost::exception_detail::clone_base const* clone() const override { return new plain(*this); }
    void rethrow() const override { throw *this; }
  };
  EXPECT_STREQ(plain().what(), std::exception().what());
  EXPECT_STREQ(plain().what(), "std::exception");

  // Boost composes the system_error text: the argument, ": ", the message.
  boost::system::system_error const pipe_error(
      boost::system::error_code(EMFILE, boost::system::generic_category()), "pipe");
  auto made = MakeException(pipe_error);
  EXPECT_EQ(std::string(made.what()), std::string("pipe: ") + std::strerror(EMFILE));
  std::unique_ptr<boost::exception_detail::clone_base const> copy(made.clone());
  auto const& copied = dynamic_cast<boost::system::system_error const&>(
      dynamic_cast<ku::except::IException const&>(*copy));
  EXPECT_EQ(std::string(copied.what()), made.what());
  EXPECT_EQ(copied.code().value(), EMFILE);
}

// The exact dynamic type comes back out of boost::current_exception(), on
// this thread and on another one.
TEST(ExceptionFamily, CurrentExceptionKeepsTheExactType) {
  boost::exception_ptr captured;
  try {
    throw MakeException(std::invalid_argument("bad scope"));
  } catch (std::exception const&) {
    captured = boost::current_exception();
  }
  ASSERT_TRUE(captured);

  auto rethrown_type = [&]() -> std::type_info const* {
    try {
      boost::rethrow_exception(captured);
    } catch (ku::except::IException const& e) {
      EXPECT_STREQ(e.what(), "bad scope");
      return &typeid(e);
    } catch (...) {
    }
    return nullptr;
  };
  std::type_info const* here = rethrown_type();
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(*here, typeid(invalid_argument_error));

  std::type_info const* there = nullptr;
  std::thread([&] { there = rethrown_type(); }).join();
  ASSERT_NE(there, nullptr);
  EXPECT_EQ(*there, typeid(invalid_argument_error));
}

TEST(ExceptionFamily, CloneAndRethrowMakeCopiesOfTheMostDerivedType) {
  auto const original = MakeException(std::out_of_range("index 7"));
  std::unique_ptr<boost::exception_detail::clone_base const> copy(original.clone());
  EXPECT_EQ(typeid(*copy), typeid(original));
  try {
    copy->rethrow();
    FAIL() << "rethrow returned";
  } catch (std::out_of_range const& e) {
    EXPECT_EQ(typeid(e), typeid(original));
    EXPECT_STREQ(e.what(), "index 7");
  }
}

typedef boost::error_info<struct tag_request, int> request_info;
typedef boost::error_info<struct tag_owner, std::shared_ptr<int>> owner_info;

// Copies share the error-information container: information attached to the
// original, before or after the copy, shows in the copy.
TEST(ExceptionFamily, CopiesShareAttachedInformation) {
  auto original = MakeException(std::runtime_error("x"));
  original << request_info(17);
  std::unique_ptr<boost::exception_detail::clone_base const> copy(original.clone());
  auto const& copied = dynamic_cast<boost::exception const&>(*copy);
  ASSERT_NE(boost::get_error_info<request_info>(copied), nullptr);
  EXPECT_EQ(*boost::get_error_info<request_info>(copied), 17);

  original << request_info(18);
  EXPECT_EQ(*boost::get_error_info<request_info>(copied), 18);
}

// A copy whose standard part cannot be copied gives its share of the
// information back and lets the failure out.
struct fragile_error : std::runtime_error {
  static int copies_left;
  fragile_error() : std::runtime_error("fragile") {}
  fragile_error(fragile_error const& other) : std::runtime_error(other) {
    if (copies_left-- == 0) throw std::length_error("copy refused");
  }
};
int fragile_error::copies_left = 0;

TEST(ExceptionFamily, FailingCloneReleasesTheSharedInformation) {
  auto owner = std::make_shared<int>(1);
  fragile_error::copies_left = 1;  // MakeException's own copy
  auto original = MakeException(fragile_error());
  original << owner_info(owner);
  long const uses = owner.use_count();
  fragile_error::copies_left = 0;
  EXPECT_THROW(std::unique_ptr<boost::exception_detail::clone_base const>(original.clone()),
               std::length_error);
  EXPECT_EQ(owner.use_count(), uses);
}

template <class T, class = void>
struct can_make_exception : std::false_type {};
template <class T>
struct can_make_exception<T, decltype(void(MakeException(std::declval<T const&>())))>
    : std::true_type {};

TEST(ExceptionFamily, MakeExceptionTakesOnlyStandardExceptions) {
  static_assert(can_make_exception<std::invalid_argument>::value, "");
  static_assert(can_make_exception<boost::system::system_error>::value, "");
  static_assert(!can_make_exception<int>::value, "");
  static_assert(!can_make_exception<std::string>::value, "");
  static_assert(!can_make_exception<boost::exception_detail::clone_base>::value, "");
}

// One std::exception in every object: a handler for it is never ambiguous.
TEST(ExceptionFamily, HasExactlyOneStandardBase) {
  static_assert(std::is_convertible<invalid_argument_error*, std::exception*>::value, "");
  static_assert(!std::is_base_of<std::exception, ku::except::IException>::value, "");
  static_assert(std::is_base_of<boost::exception_detail::clone_base, ku::except::IException>::value,
                "");
}

}  // namespace

// What libqzku exports for its exceptions, read from the library with nm:
// a catch in a program matches a throw in the library only when the
// typeinfo (and the vtable) of the thrown class are the library's own.
#include "support/run_command.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string exported_symbols() {
  return ku_test::run_command(std::string("nm -DC --defined-only ") + KU_LIBRARY_FILE);
}

TEST(ExportedSymbols, ExceptionTypeinfoAndEntryPointsAreExported) {
  if (!ku_test::have_program("nm")) GTEST_SKIP() << "nm is not installed";
  std::string const symbols = exported_symbols();
  for (char const* wanted : {
           "typeinfo for ku::except::IException",
           "typeinfo for ku::except::IInternalException",
           "typeinfo for ku::except::IUserException",
           "typeinfo for ku::except::IMsgIDException",
           "typeinfo for ku::except::InvalidErrorID",
           "typeinfo for ku::except::detail::AnonymousInternalException<std::invalid_argument>",
           "typeinfo for "
           "ku::except::detail::AnonymousInternalException<ku::except::InvalidErrorID>",
           "vtable for ku::except::detail::AnonymousInternalException<std::invalid_argument>",
           "typeinfo for ku::except::detail::bad_alloc_impl",
           "typeinfo for ku::except::detail::bad_alloc_impl::internal",
           "typeinfo for ku::except::detail::legacy_bad_alloc_impl",
           "typeinfo for ku::app::init::too_late_exception",
           "ku::except::bad_alloc()",
           "ku::except::detail::legacy(ku::except::detail::bad_alloc_impl const&)",
           "ku::app::init::init(int&, char const**&, char const**)",
           "ku::app::init::connect(int const&,",
           "ku::app::fast_exit(int)",
           "libqzku_version",
           "libqzku_build_date",
       }) {
    EXPECT_NE(symbols.find(wanted), std::string::npos) << "not exported: " << wanted;
  }
}

// Internals stay hidden: the hook registry is reached only through init.
TEST(ExportedSymbols, RegistryStaysHidden) {
  if (!ku_test::have_program("nm")) GTEST_SKIP() << "nm is not installed";
  std::string const symbols = exported_symbols();
  EXPECT_EQ(symbols.find("the_registry"), std::string::npos);
  EXPECT_EQ(symbols.find("ku::app::(anonymous namespace)"), std::string::npos);
}

}  // namespace

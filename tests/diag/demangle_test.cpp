// Type-name demangling, checked against c++filt, and its failures; the
// out-of-memory case runs with malloc failing (plain build: this executable
// replaces malloc; the sanitizers own it, so there the case is skipped).
#include "ku/diag/detail/demangle.hpp"

#include "ku/except/exception.hpp"
#include "support/counting_new.hpp"
#include "support/run_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

using ku::diag::detail::demangle_typeid_name;

namespace {
std::atomic<bool> malloc_fails{false};
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KU_TEST_CAN_FAIL_MALLOC 1
// malloc fails on demand; operator new (support/counting_new.hpp) keeps
// working, so only the C runtime's own allocations (those of
// __cxa_demangle) see the failure.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* malloc(size_t size) { return malloc_fails.load() ? nullptr : __libc_malloc(size); }
void* realloc(void* p, size_t size) {
  return malloc_fails.load() ? nullptr : __libc_realloc(p, size);
}
}
#endif

namespace {

struct local_type {};

TEST(Demangle, TypeNamesReadAsCxxFiltReadsThem) {
  std::vector<char const*> const names = {
      typeid(std::map<int, std::string>).name(), typeid(local_type).name(),
      typeid(int (*)(double, char const*)).name(), typeid(std::vector<local_type*>).name()};
  for (char const* name : names) {
    std::string const expected = ku_test::run_command(std::string("c++filt -t ") + name);
    EXPECT_EQ(expected, demangle_typeid_name(name, true) + "\n") << name;
    EXPECT_EQ(expected, demangle_typeid_name(name, false) + "\n") << name;
  }
}

TEST(Demangle, NullEmptyAndUnmangledNames) {
  for (char const* name : {static_cast<char const*>(nullptr), ""}) {
    EXPECT_EQ("", demangle_typeid_name(name, false));
    EXPECT_THAT([&] { demangle_typeid_name(name, true); },
                testing::ThrowsMessage<std::invalid_argument>(testing::StrEq("<null>")))
        << (name ? "empty name" : "null name");
  }
  EXPECT_EQ("not a mangled name", demangle_typeid_name("not a mangled name", false));
  EXPECT_THAT([&] { demangle_typeid_name("not a mangled name", true); },
              testing::ThrowsMessage<std::invalid_argument>(testing::StrEq("not a mangled name")));
}

TEST(Demangle, OutOfMemory) {
#ifndef KU_TEST_CAN_FAIL_MALLOC
  GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail here";
#else
  char const* const name = typeid(std::map<int, std::vector<std::string>>).name();
  std::string const raw(name);
  malloc_fails = true;
  std::string kept;
  bool threw_bad_alloc = false, caught_as_internal = false;
  try {
    kept = demangle_typeid_name(name, false);  // the name itself, no throw
    demangle_typeid_name(name, true);
  } catch (ku::except::IInternalException const&) {
    caught_as_internal = true;
  } catch (std::bad_alloc const&) {
    threw_bad_alloc = true;
  }
  malloc_fails = false;
  EXPECT_EQ(raw, kept);
  EXPECT_TRUE(threw_bad_alloc);
  EXPECT_FALSE(caught_as_internal);
#endif
}

}  // namespace

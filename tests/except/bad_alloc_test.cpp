// The out-of-memory exception. This program replaces operator new so that
// it can count allocations and refuse them (support/counting_new.hpp).
#include "ku/except/bad_alloc.hpp"

#include "support/counting_new.hpp"
#include <ku/i18n/ustring.hpp>

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/exception_ptr.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <typeinfo>

namespace {

using ku::except::detail::bad_alloc_impl;
using thrown_type = boost::exception_detail::clone_impl<bad_alloc_impl>;

// Throws ku::except::bad_alloc() and checks what building it costs, which handlers catch it, and
// what survives copying, boost::exception_ptr and conversion to the legacy form. The dynamic type
// is compared by typeid, because a handler for a base class would also accept a sliced copy. The
// first test turns the refusal of operator new on for its thread and must turn it off again before
// anything else needs the heap.
TEST(OutOfMemory, IsBuiltAndThrownWithoutTheHeap) {
  long const before = ku_test::this_thread_news.calls;
  ku_test::this_thread_news.refuse = true;
  bool caught = false;
  try {
    throw ku::except::bad_alloc();
  } catch (std::bad_alloc const& e) {
    // A refused allocation would arrive here as well, as a plain std::bad_alloc, so the exact type
    // has to be checked.
    caught = typeid(e) == typeid(thrown_type);
  }
  // Lifted before the expectations, which may allocate to report a failure.
  ku_test::this_thread_news.refuse = false;
  EXPECT_TRUE(caught);
  EXPECT_EQ(ku_test::this_thread_news.calls - before, 0);
}

TEST(OutOfMemory, IsAStandardBadAllocButNotAnInternalError) {
  auto caught_as = [](auto tag) {
    using handler = typename decltype(tag)::type;
    try {
      throw ku::except::bad_alloc();
    } catch (handler const&) {
      return true;
    } catch (...) {
    }
    return false;
  };
  // Wraps the type in an empty object, so abstract classes can be passed on without making an
  // instance.
  auto tag = [](auto* p) { return std::remove_pointer<decltype(p)>{}; };
  EXPECT_TRUE(caught_as(tag((std::bad_alloc*)nullptr)));
  EXPECT_TRUE(caught_as(tag((std::exception*)nullptr)));
  EXPECT_TRUE(caught_as(tag((bad_alloc_impl*)nullptr)));
  // The internal error is a member of the thrown object and not a base, so handlers for its
  // interfaces do not match.
  EXPECT_FALSE(caught_as(tag((ku::except::IInternalException*)nullptr)));
  EXPECT_FALSE(caught_as(tag((ku::except::IException*)nullptr)));
  EXPECT_FALSE(caught_as(tag((boost::exception*)nullptr)));

  thrown_type const value = ku::except::bad_alloc();
  EXPECT_STREQ(value.what(), std::bad_alloc().what());
  EXPECT_STREQ(value.internal.what(), "std::bad_alloc");
  // No throw location is attached, so the lookup gives null.
  EXPECT_EQ(boost::get_error_info<boost::throw_line>(value.internal), nullptr);
  EXPECT_EQ(boost::get_error_info<boost::throw_file>(value.internal), nullptr);
}

TEST(OutOfMemory, KeepsItsTypeThroughExceptionPtr) {
  boost::exception_ptr captured;
  try {
    throw ku::except::bad_alloc();
  } catch (std::bad_alloc const&) {
    // The captured copy must keep the full type, or the rethrow below would no longer match
    // thrown_type.
    captured = boost::current_exception();
  }
  try {
    boost::rethrow_exception(captured);
  } catch (bad_alloc_impl const& e) {
    EXPECT_EQ(typeid(e), typeid(thrown_type));
    EXPECT_STREQ(e.what(), "std::bad_alloc");
  }

  // The member `internal` hides its type's name: the type is
  // "class bad_alloc_impl::internal".
  thrown_type const value = ku::except::bad_alloc();
  try {
    value.internal.rethrow();
  } catch (ku::except::IInternalException const& e) {
    EXPECT_EQ(typeid(e), typeid(class bad_alloc_impl::internal));
  }
}

// The tag struct is declared in place and never defined; it just makes this info type distinct.
typedef boost::error_info<struct tag_size, std::size_t> size_info;

TEST(OutOfMemory, LegacyFormIsAUserErrorWithTheProductMessage) {
  thrown_type original = ku::except::bad_alloc();
  // Attached before the conversion, so the test can see whether legacy() carries it over.
  original.internal << size_info(4096);
  auto const legacy = ku::except::detail::legacy(original);

  EXPECT_EQ(legacy.GetID(), "VORTEN:legacy_two_part:nomem");
  // Asking for the ID twice must give the same text.
  EXPECT_EQ(legacy.GetID(), legacy.GetID());
  EXPECT_EQ(legacy.GetMessageTxt(), "There is not enough memory to complete the operation.");
  EXPECT_EQ(legacy.GetMessageTxt(), ku::i18n::to_string(legacy.GetUnicodeMessageTxt()));
  EXPECT_STREQ(legacy.what(), "std::bad_alloc");

  // Two boost::exception parts: the internal error's information came along
  // with the copy; the legacy form's own part starts empty.
  ASSERT_NE(boost::get_error_info<size_info>(legacy.internal), nullptr);
  EXPECT_EQ(*boost::get_error_info<size_info>(legacy.internal), 4096u);
  EXPECT_EQ(boost::get_error_info<size_info>(static_cast<boost::exception const&>(
                static_cast<ku::except::IUserException const&>(legacy))),
            nullptr);

  // Counts nested handlers: the first catches the legacy form as a user error, the second catches
  // the same error as std::bad_alloc after e.rethrow(). Reaching 2 shows that rethrowing through
  // the interface keeps the full type.
  int handlers = 0;
  try {
    legacy.rethrow();
  } catch (ku::except::IUserException const& e) {
    ++handlers;
    try {
      e.rethrow();
    } catch (std::bad_alloc const& again) {
      ++handlers;
      EXPECT_EQ(typeid(again), typeid(ku::except::detail::legacy_bad_alloc_impl));
    }
  }
  EXPECT_EQ(handlers, 2);
}

}  // namespace

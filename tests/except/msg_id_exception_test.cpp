// Message-identifier exceptions: the identifier grammar and the texts.
#include "ku/except/msg_id_exception.hpp"

#include "support/own_process.hpp"
#include <ku/i18n/locale.hpp>
#include <ku/i18n/message_catalog.hpp>

#include <boost/exception_ptr.hpp>
#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using ku::except::IMsgIDException;
using ku::except::InvalidErrorID;

// The kind of class other libraries write.
class copy_failed : public ku::except::Exception<IMsgIDException, std::runtime_error> {
 public:
  explicit copy_failed(pravik::BaseMsgID id)
      : Exception(std::runtime_error("copy failed")), id_(std::move(id)) {}
  boost::exception_detail::clone_base const* clone() const override {
    return new copy_failed(*this);
  }
  void rethrow() const override { throw *this; }
  std::string GetID() const override { return get_error_id(id_); }
  pravik::BaseMsgID const& GetMsgID() const override { return id_; }

  using IMsgIDException::get_error_id;

 private:
  pravik::BaseMsgID id_;
};

copy_failed const any_error(pravik::BaseMsgID("TESTLIB", "copy_failed"));

TEST(ErrorIdGrammar, AcceptsTwoOrMoreParts) {
  for (std::string const id : {"a:b", "A:z", "Lib1:area_2:Name_3_", "a_:b9:C__:d", "x:y:z:w:v"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(any_error.get_error_id(id), id);
  }
}

TEST(ErrorIdGrammar, RejectsEverythingElseWithTheWholeIdentifier) {
  std::vector<std::string> const rejected = {
      "",
      "single",
      "a:",
      ":a",
      "a::b",
      "a:b:",
      "1a:b",
      "_a:b",
      "a:1b",
      "a:_b",
      "a :b",
      "a: b",
      "a:b ",
      " a:b",
      "a\t:b",
      "a:b\xE9",
      "\xC3\xA9:b",
      "a-b:c",
      "a:b.c",
      std::string("a:b\0x", 5),
      std::string("a\0:b", 4),
      "a:b\n",
  };
  for (std::string const& id : rejected) {
    try {
      any_error.get_error_id(id);
      ADD_FAILURE() << "accepted \"" << id << '"';
    } catch (InvalidErrorID const& e) {
      EXPECT_STREQ(e.what(), id.c_str());  // what() ends at an embedded NUL
      EXPECT_EQ(typeid(e), typeid(ku::except::detail::AnonymousInternalException<InvalidErrorID>));
      EXPECT_NE(dynamic_cast<ku::except::IInternalException const*>(&e), nullptr);
    }
  }
}

// Bytes from 0x80 up stay rejected whatever the C and C++ locales say.
TEST(ErrorIdGrammar, IgnoresTheLocale) {
  ku_test::in_own_process([] {
    std::setlocale(LC_ALL, "C.UTF-8");
    try {
      std::locale::global(std::locale("C.UTF-8"));
    } catch (std::runtime_error const&) {
    }
    EXPECT_THROW(any_error.get_error_id("caf\xC3\xA9:b"), InvalidErrorID);
    EXPECT_THROW(any_error.get_error_id("\xE9t\xE9:b"), InvalidErrorID);
    EXPECT_EQ(any_error.get_error_id("cafe:b"), "cafe:b");
  });
}

TEST(ErrorIdGrammar, RejectionKeepsItsTypeThroughExceptionPtr) {
  boost::exception_ptr captured;
  try {
    any_error.get_error_id("not valid");
  } catch (...) {
    captured = boost::current_exception();
  }
  try {
    boost::rethrow_exception(captured);
  } catch (std::runtime_error const& e) {
    EXPECT_EQ(typeid(e), typeid(ku::except::detail::AnonymousInternalException<InvalidErrorID>));
    EXPECT_STREQ(e.what(), "not valid");
  }
}

TEST(MsgIdException, MessageIdentifierNameIsUnchecked) {
  pravik::BaseMsgID const odd("9 odd", "name with blanks");
  EXPECT_EQ(any_error.get_error_id(odd), "9 odd:name with blanks");
  EXPECT_EQ(copy_failed(odd).GetID(), "9 odd:name with blanks");
}

TEST(MsgIdException, TextsComeFromTheCatalogue) {
  pravik::BaseMsgID id("TESTLIB", "disk_full");
  id.arg(std::string("/tmp"));
  ku::i18n::MessageCatalog::add_message("en", id.getName(),
                                        "No space left on %1 \xE2\x80\x94 free some");
  copy_failed const error(id);
  EXPECT_EQ(error.GetMessageTxt(), "No space left on /tmp \xE2\x80\x94 free some");
  EXPECT_EQ(error.GetMessageTxt(), ku::i18n::to_string(error.GetUnicodeMessageTxt()));
  EXPECT_STREQ(error.what(), "copy failed");
  EXPECT_EQ(error.GetID(), "TESTLIB:disk_full");
}

// The message locale is taken before the identifier: an identifier getter
// that switches the locale does not change the language of this text.
TEST(MsgIdException, TakesTheLocaleBeforeTheIdentifier) {
  ku_test::in_own_process([] {
    class switching : public copy_failed {
     public:
      using copy_failed::copy_failed;
      pravik::BaseMsgID const& GetMsgID() const override {
        ku::i18n::QzLocale::global(ku::i18n::QzLocale("de"));
        return copy_failed::GetMsgID();
      }
    };
    pravik::BaseMsgID const id("TESTLIB", "hello");
    ku::i18n::MessageCatalog::add_message("en", id.getName(), "Hello");
    ku::i18n::MessageCatalog::add_message("de", id.getName(), "Hallo");
    switching const error(id);
    EXPECT_EQ(error.GetMessageTxt(), "Hello");
    EXPECT_EQ(error.GetMessageTxt(), "Hallo");
  });
}

}  // namespace

// The message catalogue, the message locale and the product's messages.
#include "support/own_process.hpp"
#include <ku/i18n/locale.hpp>
#include <ku/i18n/message_catalog.hpp>

#include <gtest/gtest.h>

#include <VORTEN/legacy_two_part.hpp>
#include <atomic>
#include <pravik/base_msg_id.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using ku::i18n::MessageCatalog;
using ku::i18n::QzLocale;
using ku::i18n::to_string;

std::string text_of(pravik::BaseMsgID const& id, std::string const& locale) {
  return to_string(MessageCatalog::get_message(id, QzLocale(locale)));
}

TEST(MessageCatalog, FindsTextsByLocaleThenLanguageThenEnglish) {
  pravik::BaseMsgID const id("TESTLIB", "greeting");
  MessageCatalog::add_message("en", id.getName(), "Hello");
  MessageCatalog::add_message("de", id.getName(), "Hallo");
  MessageCatalog::add_message("de_CH", id.getName(),
                              "Gr\xC3\xBC"
                              "ezi");
  EXPECT_EQ(text_of(id, "de_CH.UTF-8"), "Hallo");  // full name is "de_CH.UTF-8"
  EXPECT_EQ(text_of(id, "de_CH"),
            "Gr\xC3\xBC"
            "ezi");
  EXPECT_EQ(text_of(id, "de_AT"), "Hallo");
  EXPECT_EQ(text_of(id, "fr_FR"), "Hello");
  EXPECT_EQ(text_of(pravik::BaseMsgID("TESTLIB", "never_added"), "en"), "TESTLIB:never_added");
}

TEST(MessageCatalog, InsertsArgumentsAsData) {
  pravik::BaseMsgID id("TESTLIB", "copy_failed");
  MessageCatalog::add_message("en", id.getName(), "Cannot copy %1 to %2 (%3 bytes, %4%%) %5 %x");
  id.arg(std::string("%2 a.txt")).arg(ku::i18n::to_ustring("b\xE2\x82\xAC")).arg(12LL).arg(99.5);
  EXPECT_EQ(text_of(id, "en"), "Cannot copy %2 a.txt to b\xE2\x82\xAC (12 bytes, 99.5%) %5 %x");
}

TEST(MessageCatalog, ProductOutOfMemoryMessage) {
  VORTEN::legacy_two_part::nomem const nomem;
  EXPECT_EQ(nomem.getName(), "VORTEN:legacy_two_part:nomem");
  EXPECT_EQ(text_of(nomem, "en_GB"), "There is not enough memory to complete the operation.");
}

TEST(MessageCatalog, ConcurrentLookupsAndAdditions) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        std::string const key = "k" + std::to_string(t) + "_" + std::to_string(i);
        MessageCatalog::add_message("en", "TESTLIB:" + key, key);
        EXPECT_EQ(text_of(pravik::BaseMsgID("TESTLIB", key), "en"), key);
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(QzLocale, GlobalReferencesStayValidAcrossChanges) {
  ku_test::in_own_process([] {
    QzLocale const& first = QzLocale::global();
    EXPECT_EQ(first.name(), "en");
    QzLocale::global(QzLocale("de_CH.UTF-8"));
    QzLocale const& second = QzLocale::global();
    EXPECT_EQ(second.name(), "de_CH.UTF-8");
    EXPECT_EQ(second.language(), "de");
    QzLocale::global(QzLocale("fr"));
    EXPECT_EQ(first.name(), "en");  // both still alive
    EXPECT_EQ(second.name(), "de_CH.UTF-8");
    EXPECT_EQ(QzLocale::global().name(), "fr");
  });
}

TEST(QzLocale, ChangesWhileOtherThreadsLookUp) {
  ku_test::in_own_process([] {
    pravik::BaseMsgID const id("TESTLIB", "busy");
    MessageCatalog::add_message("en", id.getName(), "busy");
    std::atomic<bool> stop{false};
    std::thread changer([&] {
      for (int i = 0; i < 200; ++i) QzLocale::global(QzLocale(i % 2 ? "de" : "en_US"));
      stop = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
      readers.emplace_back([&] {
        while (!stop) {
          QzLocale const& current = QzLocale::global();
          EXPECT_FALSE(current.name().empty());
          EXPECT_EQ(to_string(MessageCatalog::get_message(id, current)), "busy");
        }
      });
    }
    changer.join();
    for (auto& r : readers) r.join();
  });
}

}  // namespace

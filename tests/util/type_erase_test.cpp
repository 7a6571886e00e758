/*
 * Turns two function pointers into void pointers and back, then makes and frees a string through
 * the restored ones.
 */
#include "ku/util/type_erase.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string* make_text() { return new std::string("made"); }
void drop_text(std::string* s) { delete s; }

TEST(TypeErase, CreatorAndDeleterComeBackAsTheSameFunctions) {
  void* creator = ku::util::type_erase(&make_text);
  void* deleter = ku::util::type_erase(&drop_text);
  EXPECT_EQ(creator, reinterpret_cast<void*>(&make_text));
  EXPECT_NE(creator, deleter);

  // The type named here must be the function's exact type, since the void pointer no longer
  // carries it.
  auto make = ku::util::type_unerase<std::string* (*)()>(creator);
  auto drop = ku::util::type_unerase<void (*)(std::string*)>(deleter);
  std::string* s = make();
  EXPECT_EQ(*s, "made");
  drop(s);
}

}  // namespace

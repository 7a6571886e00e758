/*
 * Checks a case-blind "less than" for strings in three ways: against a table of hand-picked pairs,
 * as the ordering of a map, and against Boost's comparison on random words. The pairs are tried in
 * both directions, because an ordering that said "less" both ways would corrupt a sorted
 * container.
 */
#include "ku/util/lexicographical_iless.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using ku::util::lexicographical_iless;

// Both flags false means the strings are equivalent; both true would contradict a strict ordering.
struct ordered_pair {
  std::string a, b;
  bool a_less, b_less;
};

TEST(LexicographicalIless, OrdersWithoutCase) {
  std::vector<ordered_pair> const table = {
      {"abc", "ABD", true, false},  // letter decides whatever the case
      {"ABC", "abd", true, false},
      {"PATH", "path", false, false},  // equivalent
      {"Path", "pATh", false, false},
      {"", "", false, false},
      {"", "a", true, false},  // proper prefix first
      {"HOME", "HOMEDIR", true, false},
      {"a_b", "A[B", false, true},        // '_' (0x5F) after '[' (0x5B): upper-casing, not lower
      {"\xe9t\xe9", "zzz", true, false},  // bytes >= 0x80 are negative chars: before ASCII
      {std::string("a\0b", 3), std::string("a\0c", 3), true, false},
  };
  lexicographical_iless const less;
  for (auto const& row : table) {
    EXPECT_EQ(less(row.a, row.b), row.a_less) << '"' << row.a << "\" < \"" << row.b << '"';
    EXPECT_EQ(less(row.b, row.a), row.b_less) << '"' << row.b << "\" < \"" << row.a << '"';
  }
}

TEST(LexicographicalIless, AcceptsStringsPointersAndArrays) {
  lexicographical_iless const less;
  char const* pointer = "alpha";
  char const array[] = "BETA";
  EXPECT_TRUE(less(pointer, array));
  EXPECT_TRUE(less(std::string("Alpha"), "beta"));
  EXPECT_FALSE(less(array, std::string("beta")));
}

TEST(LexicographicalIless, MapTreatsCaseVariantsAsOneKey) {
  std::map<std::string, int, lexicographical_iless> env;
  env["Path"] = 1;
  // Finds the entry made for "Path" and overwrites its value; the key keeps its first spelling.
  // Two entries remain, and "home" leads because H sorts before P.
  env["PATH"] = 2;
  env["home"] = 3;
  EXPECT_EQ(env.size(), 2u);
  EXPECT_EQ(env.at("path"), 2);
  EXPECT_EQ(env.begin()->first, "home");
}

// Boost's case-insensitive comparison under the same global locale gives
// the same order for any bytes.
TEST(LexicographicalIless, AgreesWithBoostOnRandomStrings) {
  // The fixed seed makes a failing pair come up again on the next run with the same standard
  // library.
  std::mt19937 random(20270101);
  std::uniform_int_distribution<int> length(0, 6);
  std::vector<char> const alphabet = {'a', 'A', 'b',    'B',    'z', '_',
                                      '[', '0', '\x80', '\xff', 'i', 'I'};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  auto word = [&] {
    std::string s;
    // Short words, empty ones included, from twelve characters make equal words and proper
    // prefixes likely, which long random strings would hardly ever produce.
    for (int n = length(random); n > 0; --n) s.push_back(alphabet[pick(random)]);
    return s;
  };
  lexicographical_iless const less;
  for (int i = 0; i < 2000; ++i) {
    std::string const a = word(), b = word();
    ASSERT_EQ(less(a, b), boost::algorithm::ilexicographical_compare(a, b, std::locale()))
        << '"' << a << "\" vs \"" << b << '"';
  }
}

}  // namespace

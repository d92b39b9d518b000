#include "app/tally.h"

#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(TallyTest, AgreesWithAnOrderedMap) {
  std::mt19937 rng(7);
  std::map<std::string, std::int64_t> expected;
  LexemeTally tally;
  for (int i = 0; i < 200000; ++i) {
    const std::size_t size = rng() % 40;
    std::string s;
    for (std::size_t j = 0; j < size; ++j)
      s += static_cast<char>("ab\0\xff"[rng() % 4]);
    ++expected[s];
    tally.add(s);
  }
  EXPECT_EQ(tally.size(), expected.size());
  std::map<std::string, std::int64_t> got;
  tally.forEach([&got](std::string_view s, std::int64_t n) { got.emplace(s, n); });
  EXPECT_EQ(got, expected);
  for (const auto& [s, n] : expected)
    EXPECT_EQ(tally.count(s), n);
  EXPECT_EQ(tally.count("not there"), 0);
}

TEST(TallyTest, LongLexemes) {
  LexemeTally tally;
  const std::string big(3 << 20, 'q');
  tally.add(big);
  tally.add(big);
  tally.add(big + "r");
  EXPECT_EQ(tally.count(big), 2);
  EXPECT_EQ(tally.count(big + "r"), 1);
  EXPECT_EQ(tally.size(), 2u);
}

}  // namespace

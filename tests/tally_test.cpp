#include "app/tally.h"

#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "scanner/block.h"
#include "scanner/grammar.h"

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

// Every size at which the stored form changes: the one-word and two-word short forms, the
// first long lexeme, and the long form, whose threshold (2^32 - 1 bytes in the program) is
// set low here.
TEST(TallyTest, CountsRightAtEveryStorageBoundary) {
  constexpr std::size_t kLongFrom = 40;
  const std::size_t sizes[] = {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 24, 39, 40, 41, 64, 100};
  for (const std::size_t longFrom : {kLongFrom, LexemeTally::kLongFrom}) {
    LexemeTally tally(longFrom);
    std::map<std::string, std::int64_t> expected;
    for (int round = 0; round < 3; ++round) {
      for (const std::size_t n : sizes) {
        for (const char fill : {'a', '\0', '\xff'}) {
          std::string s(n, fill);
          tally.add(s);
          ++expected[s];
          // Same size, other bytes, and a prefix: must not be taken for it.
          if (n > 0) {
            s[n - 1] = 'z';
            tally.add(s, 2);
            expected[s] += 2;
          }
        }
      }
    }
    std::map<std::string, std::int64_t> got;
    tally.forEach([&got](std::string_view s, std::int64_t n) { got.emplace(s, n); });
    EXPECT_EQ(got, expected) << "long from " << longFrom;
    for (const auto& [s, n] : expected)
      EXPECT_EQ(tally.count(s), n) << s.size() << " bytes, long from " << longFrom;
  }
}

TEST(TallyTest, GrowsPastMillionsOfEntries) {
  LexemeTally tally;
  constexpr int kDistinct = 1 << 20;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kDistinct; ++i)
      tally.add("v" + std::to_string(i));
  }
  EXPECT_EQ(tally.size(), static_cast<std::size_t>(kDistinct));
  std::int64_t total = 0;
  tally.forEach([&total](std::string_view, std::int64_t n) { total += n; });
  EXPECT_EQ(total, 2 * kDistinct);
  EXPECT_EQ(tally.count("v12345"), 2);
}

// A token's lexeme is read a word at a time through its padding; it must key exactly as the
// same text does, since tallies are merged by text.
TEST(TallyTest, TokenLexemesKeyAsTheirText) {
  std::string input;
  for (std::size_t n = 1; n <= 20; ++n)
    input += std::string(n, 'a') + "7 " + std::string(n, 'b') + "\n";
  for (const std::size_t chunk : {std::size_t{0}, std::size_t{5}}) {
    lexer::GuardedString buf(input, chunk);
    lexer::BlockCursor cursor(buf);
    LexemeTally tally;
    std::size_t tokens = 0;
    for (lexer::BlockToken t = lexer::scanToken(cursor); t.type() != Token::DONE;
         t = lexer::scanToken(cursor)) {
      tally.add(t);
      tally.add(std::string(t.lexeme()));
      ++tokens;
    }
    EXPECT_EQ(tokens, 40u);
    EXPECT_EQ(tally.size(), tokens) << "chunk " << chunk;
    tally.forEach([](std::string_view s, std::int64_t n) { EXPECT_EQ(n, 2) << s; });
  }
}

}  // namespace

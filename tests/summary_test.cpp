#include "app/summary.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/pool.h"

namespace {

std::string tokenCounts(const TokenCounts& counts) {
  OutBuf out;
  printTokenCounts(counts, out);
  return std::string(out.view());
}

std::string repeated(const LexemeTally& tally) {
  OutBuf out;
  printSummaries(TokenCounts{}, {repeatedLexemes(tally)}, out, 4096);
  return std::string(out.view());
}

TEST(SummaryTest, TokenCountsInKindOrder) {
  TokenCounts counts{};
  counts[Token::SC] = 2;
  counts[Token::VAR] = 3;
  counts[Token::INTKW] = 1;
  counts[Token::EQOP] = 1;
  counts[Token::ICONST] = 1;
  counts[Token::PLUSOP] = 1;
  EXPECT_EQ(tokenCounts(counts),
            "Token counts:\nvar:3\niconst:1\nplusop:1\neqop:1\nintkw:1\nsc:2\n");
}

TEST(SummaryTest, TokenCountsOfEveryKind) {
  TokenCounts counts{};
  for (std::size_t k = 0; k < lexer::kCounted; ++k)
    counts[k] = static_cast<std::int64_t>(k) + 1;
  EXPECT_EQ(tokenCounts(counts),
            "Token counts:\nvar:1\nsconst:2\niconst:3\nplusop:4\nminusop:5\nstarop:6\neqop:7\n"
            "printkw:8\nintkw:9\nstrkw:10\nlparen:11\nrparen:12\nsc:13\n");
}

TEST(SummaryTest, EmptyTalliesPrintNothing) {
  EXPECT_EQ(tokenCounts(TokenCounts{}), "");
  LexemeTally tally;
  EXPECT_EQ(repeated(tally), "");
  tally.add("x");
  tally.add("y");
  EXPECT_EQ(repeated(tally), "");
}

TEST(SummaryTest, CountsBeyondThirtyTwoBits) {
  TokenCounts counts{};
  counts[Token::SC] = 3000000000;
  counts[Token::VAR] = 9000000000000000000;
  EXPECT_EQ(tokenCounts(counts), "Token counts:\nvar:9000000000000000000\nsc:3000000000\n");

  LexemeTally tally;
  tally.add("x", 2147483647);
  tally.add("x");
  tally.add("y", 4294967296);
  EXPECT_EQ(repeated(tally),
            "Lexemes that appear more than once:\nx (2147483648 times)\ny (4294967296 times)\n");
}

TEST(SummaryTest, RepeatedLexemesInByteOrder) {
  LexemeTally tally;
  for (const char* s : {"x", "B", "10", "\"x\"", "x", "B", "10", "\"x\"", "once", "\xff", "\xff",
                        "a", "ab", "ab", "a", "a"}) {
    tally.add(s);
  }
  EXPECT_EQ(repeated(tally),
            "Lexemes that appear more than once:\n"
            "\"x\" (2 times)\n10 (2 times)\nB (2 times)\na (3 times)\nab (2 times)\n"
            "x (2 times)\n\xff (2 times)\n");
}

// Repeated lexemes in parts, as the shards of a shared tally give them, cut into pieces of a
// few lines each and formatted on several threads: the same lines as in one piece, each once.
TEST(SummaryTest, PiecesOfEverySizeGiveTheSameLines) {
  std::mt19937 rng(3);
  constexpr unsigned kParts = 5;
  std::vector<LexemeTally> parts(kParts);
  LexemeTally whole;
  for (int i = 0; i < 3000; ++i) {
    std::string s(1 + rng() % 12, 'a');
    for (char& c : s)
      c = "ab\xff\0"[rng() % 4];
    const auto n = static_cast<std::int64_t>(1 + rng() % 3);
    whole.add(s, n);
    parts[std::hash<std::string>{}(s) % kParts].add(s, n);
  }
  std::vector<std::vector<Repeated>> split;
  split.reserve(parts.size());
  for (const LexemeTally& part : parts)
    split.push_back(repeatedLexemes(part));
  TokenCounts counts{};
  counts[Token::VAR] = 3000;
  OutBuf expected;
  printSummaries(counts, {repeatedLexemes(whole)}, expected, 4096);
  ASSERT_GT(expected.view().size(), 1000u);
  Tuning tuning;
  Pool pool(3, tuning.pool);
  for (const std::size_t piece : {1u, 2u, 3u, 7u, 100u, 1000u, 100000u}) {
    OutBuf got;
    printSummaries(counts, split, got, piece, &pool);
    EXPECT_EQ(got.view(), expected.view()) << "pieces of " << piece;
  }
}

}  // namespace

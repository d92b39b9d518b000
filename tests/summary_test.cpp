#include "app/summary.h"

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/pool.h"
#include "tests/faults_set.h"

namespace {

std::string tokenCounts(const TokenCounts& counts) {
  OutBuf out;
  printTokenCounts(counts, out);
  return std::string(out.view());
}

std::string repeated(const LexemeTally& tally) {
  OutBuf out;
  printSummaries(TokenCounts{}, {repeatedLexemes(tally)}, {}, out, 4096);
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

// Lexemes that share their first eight bytes or more are ordered past them as their bytes are:
// around each multiple of eight, through NUL and 0xff bytes, a lexeme before the same with more.
TEST(SummaryTest, LexemesSharingALongStartInByteOrder) {
  const std::string stem = "\"a a a in";
  std::vector<std::string> lexemes;
  for (const std::size_t n : {7u, 8u, 9u, 15u, 16u, 17u, 24u, 25u}) {
    const std::string tails[] = {
        "", "a", "b", std::string(1, '\0'), "\xff", "a\"", std::string("\0a", 2), "ab\xff"};
    for (const std::string& tail : tails) {
      std::string s = (stem + std::string(32, 'x')).substr(0, n);
      s += tail;
      lexemes.push_back(s);
      s[n / 2] = '\0';
      lexemes.push_back(s);
    }
  }
  LexemeTally tally;
  for (const std::string& s : lexemes)
    tally.add(s, 2);
  const std::vector<Repeated> got = repeatedLexemes(tally);
  ASSERT_EQ(got.size(), tally.size());
  for (const Repeated& a : got) {
    for (const Repeated& b : got)
      EXPECT_EQ(a < b, a.lexeme < b.lexeme)
          << testing::PrintToString(std::string(a.lexeme)) << " against "
          << testing::PrintToString(std::string(b.lexeme));
  }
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
  printSummaries(counts, {repeatedLexemes(whole)}, {}, expected, 4096);
  ASSERT_GT(expected.view().size(), 1000u);
  Tuning tuning;
  Pool pool(3, tuning.pool);
  for (const std::size_t piece : {1u, 2u, 3u, 7u, 100u, 1000u, 100000u}) {
    OutBuf got;
    printSummaries(counts, split, {}, got, piece, &pool);
    EXPECT_EQ(got.view(), expected.view()) << "pieces of " << piece;
  }
}

// What the summaries of `counts` (no kind counted, with `lexemes` as tallied) must say: every
// lexeme counted twice or more, in byte order.
std::string expectedSummaries(const TokenCounts& counts,
                              const std::map<std::string, std::int64_t>& lexemes) {
  std::string text = tokenCounts(counts);
  std::string lines;
  for (const auto& [lexeme, n] : lexemes) {
    if (n >= 2) lines += lexeme + " (" + std::to_string(n) + " times)\n";
  }
  return lines.empty() ? text : text + "Lexemes that appear more than once:\n" + lines;
}

// The lexemes of a run on several threads: numerals of up to five digits in each thread's
// numeral tally, the other lexemes in the parts of the shared tally, longer numerals among
// them. Whether written straight or on a pool, in pieces of any size, each repeated lexeme
// is written once, in byte order: a numeral of one tally among those of the others and
// among the longer ones.
TEST(SummaryTest, NumeralsOfEveryTallyAmongTheOtherLexemes) {
  for (const int lexemes : {0, 3, 60, 5000}) {
    std::mt19937 rng(static_cast<unsigned>(lexemes));
    constexpr unsigned kParts = 4;
    constexpr unsigned kThreads = 3;
    std::vector<LexemeTally> parts(kParts);
    std::vector<NumeralTally> numerals(kThreads);
    std::map<std::string, std::int64_t> model;
    auto text = [&rng](const char* alphabet, std::size_t size) {
      std::string s(size, ' ');
      for (char& c : s)
        c = alphabet[rng() % std::char_traits<char>::length(alphabet)];
      return s;
    };
    for (int i = 0; i < lexemes; ++i) {
      const auto n = static_cast<std::int64_t>(1 + rng() % 2);
      std::string s;
      switch (rng() % 4) {
        case 0:
        case 1: {
          // Few digits, so that numerals repeat, and begin one another.
          s = text("0179", 1 + rng() % NumeralTally::kDigits);
          char padded[16] = {};
          s.copy(padded, s.size());
          numerals[rng() % kThreads].add(NumeralTally::placeOf(padded, s.size()),
                                         static_cast<std::uint64_t>(n));
          model[s] += n;
          continue;
        }
        case 2: s = text("0179", NumeralTally::kDigits + 1 + rng() % 3); break;
        default:
          s = rng() % 2 ? "\"" + text("a \xff", rng() % 3) + "\"" : text("xyZ_", 1 + rng() % 3);
          break;
      }
      parts[std::hash<std::string>{}(s) % kParts].add(s, n);
      model[s] += n;
    }
    std::vector<std::vector<Repeated>> split;
    split.reserve(parts.size());
    for (const LexemeTally& part : parts)
      split.push_back(repeatedLexemes(part));
    std::vector<const NumeralTally*> numeralsOf;
    numeralsOf.reserve(numerals.size());
    for (const NumeralTally& t : numerals)
      numeralsOf.push_back(&t);
    TokenCounts counts{};
    counts[Token::VAR] = lexemes;
    const std::string expected = expectedSummaries(counts, model);
    OutBuf straight;
    printSummaries(counts, split, numeralsOf, straight, 4096);
    EXPECT_EQ(straight.view(), expected) << lexemes << " lexemes, straight";
    Tuning tuning;
    Pool pool(3, tuning.pool);
    for (const std::size_t piece : {1u, 2u, 7u, 100000u}) {
      OutBuf got;
      printSummaries(counts, split, numeralsOf, got, piece, &pool);
      EXPECT_EQ(got.view(), expected) << lexemes << " lexemes, pieces of " << piece;
    }
  }
}

// Memory that runs out on the pool as the summaries take theirs: nothing is written, not even
// the token counts, so that a run on one thread can write them all again after.
TEST(SummaryTest, ShortOfMemoryOnThePoolWritesNothing) {
  LexemeTally part;
  for (int i = 0; i < 50; ++i)
    part.add("v" + std::to_string(i % 20));
  NumeralTally numerals;
  numerals.add(NumeralTally::placeOf("42\0\0\0\0\0\0", 2), 3);
  TokenCounts counts{};
  counts[Token::VAR] = 50;
  counts[Token::ICONST] = 3;
  Tuning tuning;
  Pool pool(2, tuning.pool);
  Faults faults;
  faults.summaries = true;
  for (const std::size_t piece : {1u, 4096u}) {
    OutBuf out;
    {
      const FaultsSet set(faults);
      EXPECT_EQ(writeSummaries(counts, {repeatedLexemes(part)}, {&numerals}, out, piece, &pool),
                ScanEnd::kMemory)
          << "pieces of " << piece;
      EXPECT_EQ(out.view(), "") << "pieces of " << piece;
    }
    EXPECT_EQ(writeSummaries(counts, {repeatedLexemes(part)}, {&numerals}, out, piece, &pool),
              ScanEnd::kInputEnded);
    EXPECT_NE(out.view().find("42 (3 times)\nv0 (3 times)\n"), std::string_view::npos)
        << out.view();
  }
}

// Where numerals are the only lexemes, the heading comes with the first repeated one: a
// numeral counted once in each of two tallies, or a longer one in the hash table's part;
// there is none for numerals that each occurred once.
TEST(SummaryTest, NumeralsAloneHaveTheHeadingOnlyIfOneRepeats) {
  const struct {
    const char* second;  // the numeral the second tally counts, beside 42 in the first
    const char* longer;  // counted twice in the part, or null
    const char* lines;
  } cases[] = {
      {"7", nullptr, ""},
      {"42", nullptr, "Lexemes that appear more than once:\n42 (2 times)\n"},
      {"7", "123456", "Lexemes that appear more than once:\n123456 (2 times)\n"},
  };
  Tuning tuning;
  Pool pool(2, tuning.pool);
  for (const auto& c : cases) {
    std::vector<NumeralTally> numerals(2);
    char padded[16] = {};
    std::strncpy(padded, c.second, sizeof padded - 1);
    numerals[0].add(NumeralTally::placeOf("42\0\0\0\0\0\0", 2), 1);
    numerals[1].add(NumeralTally::placeOf(padded, std::strlen(c.second)), 1);
    LexemeTally part;
    if (c.longer != nullptr) part.add(c.longer, 2);
    TokenCounts counts{};
    counts[Token::ICONST] = c.longer != nullptr ? 4 : 2;
    const std::string heading =
        c.longer != nullptr ? "Token counts:\niconst:4\n" : "Token counts:\niconst:2\n";
    for (Pool* p : {static_cast<Pool*>(nullptr), &pool}) {
      OutBuf out;
      printSummaries(counts, {repeatedLexemes(part)}, {&numerals[0], &numerals[1]}, out, 1, p);
      EXPECT_EQ(out.view(), heading + c.lines)
          << c.second << (p == nullptr ? ", straight" : ", on a pool");
    }
  }
}

}  // namespace

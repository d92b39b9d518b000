#include "app/tally.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/output.h"
#include "app/token_loop.h"
#include "scanner/block.h"
#include "scanner/grammar.h"

namespace {

TEST(TallyTest, AgreesWithAnOrderedMap) {
  for (const std::size_t hugeFrom : {LexemeTally::kNoHugePages, std::size_t{0}}) {
    std::mt19937 rng(7);
    std::map<std::string, std::int64_t> expected;
    LexemeTally tally(LexemeTally::kLongFrom, LexemeTally::kInitialSlots, hugeFrom);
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

// Growing moves no entry: the arena keeps them in the order they came, across the slot arrays
// it takes over as the table grows and, from the size that is set, chunks of huge pages.
TEST(TallyTest, GrowsPastMillionsOfEntries) {
  constexpr int kDistinct = 1 << 20;
  for (const std::size_t hugeFrom : {LexemeTally::kNoHugePages, std::size_t{0}}) {
    LexemeTally tally(LexemeTally::kLongFrom, LexemeTally::kInitialSlots, hugeFrom);
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kDistinct; ++i)
        tally.add("v" + std::to_string(i));
    }
    EXPECT_EQ(tally.size(), static_cast<std::size_t>(kDistinct));
    int next = 0;
    bool inOrder = true;
    std::int64_t total = 0;
    tally.forEach([&](std::string_view s, std::int64_t n) {
      inOrder = inOrder && s == "v" + std::to_string(next++);
      total += n;
    });
    EXPECT_TRUE(inOrder) << "huge pages from " << hugeFrom;
    EXPECT_EQ(total, 2 * kDistinct);
    EXPECT_EQ(tally.count("v12345"), 2);
  }
}

// A name may end in zero bytes, which its padded words do not show: the words and size of
// each short lexeme together hash apart, so that input made of such names cannot crowd one
// place in the table.
TEST(TallyTest, NamesEndingInZeroBytesHashApart) {
  const LexemeHasher hasher;
  std::vector<std::uint32_t> stored;
  for (const char* word : {"a", "abcdefgh"}) {
    std::string s = word;
    for (; s.size() <= LexemeKey::kShort; s += '\0')
      stored.push_back(static_cast<std::uint32_t>(hasher.keyOf(s).hash >> 32));
  }
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(std::adjacent_find(stored.begin(), stored.end()), stored.end());
}

// A token's lexeme is read a word at a time through its padding; it must key exactly as the
// same text does, since tallies are merged by text.
TEST(TallyTest, TokenLexemesKeyAsTheirText) {
  std::string input;
  for (std::size_t n = 1; n <= 20; ++n)
    input += std::string(n, 'a') + "7 " + std::string(n, 'b') + "\n";
  for (const std::size_t chunk : {std::size_t{0}, std::size_t{5}}) {
    lexer::GuardedString buf(input, chunk);
    LexemeTally tally;
    std::size_t tokens = 0;
    lexer::withBlockCursor(buf, [&](auto& cursor) {
      for (lexer::BlockToken t = lexer::scanToken(cursor); t.type() != Token::DONE;
           t = lexer::scanToken(cursor)) {
        tally.add(t);
        tally.add(std::string(t.lexeme()));
        ++tokens;
      }
    });
    EXPECT_EQ(tokens, 40u);
    EXPECT_EQ(tally.size(), tokens) << "chunk " << chunk;
    tally.forEach([](std::string_view s, std::int64_t n) { EXPECT_EQ(n, 2) << s; });
  }
}

// What the token loop must count for `input`: each token counted as it is scanned, up to
// the end or the first error.
struct TokenByToken {
  TokenCounts counts{};
  std::map<std::string, std::int64_t> lexemes;
  ScanEnd end = ScanEnd::kInputEnded;
};

TokenByToken tokenByToken(const std::string& input) {
  lexer::GuardedString buf(input);
  return lexer::withBlockCursor(buf, [](auto& cursor) {
    TokenByToken r;
    for (;;) {
      const lexer::BlockToken t = lexer::scanToken(cursor);
      if (lexer::endsRun(t.type())) {
        if (t.type() != Token::DONE) r.end = ScanEnd::kLexicalError;
        return r;
      }
      ++r.counts[static_cast<std::size_t>(t.type())];
      if (lexer::isTallied(t.type())) ++r.lexemes[std::string(t.lexeme())];
    }
  });
}

const char* whereIsIn(const LexemeTally& tally, const std::string& lexeme) {
  const char* at = nullptr;
  tally.forEach([&](std::string_view s, std::int64_t) {
    if (s == lexeme) at = s.data();
  });
  return at;
}

// A lexeme as a test shows it: a long one by its start and size.
std::string shown(std::string_view s) {
  if (s.size() <= 40) return std::string(s);
  return std::string(s.substr(0, 8)) + "... (" + std::to_string(s.size()) + " bytes)";
}

std::map<std::string, std::int64_t> contents(const SharedTally& shared) {
  std::map<std::string, std::int64_t> got;
  for (unsigned i = 0; i < shared.shards(); ++i)
    shared.shard(i).forEach([&got](std::string_view s, std::int64_t n) { got[shown(s)] += n; });
  return got;
}

const char* whereIs(const SharedTally& shared, const std::string& lexeme) {
  for (unsigned i = 0; i < shared.shards(); ++i) {
    if (const char* at = whereIsIn(shared.shard(i), lexeme)) return at;
  }
  return nullptr;
}

// Two threads' tallies, drained now and then and gathered at the end: the shards hold what
// one tally would. A lexeme too large to share a chunk moves with its chunk when it is new to
// the shards, and is counted as any other when it is not.
TEST(SharedTallyTest, HoldsWhatOneTallyWould) {
  const std::string big(std::size_t{1} << 20, 'q');
  const std::string bigger = big + "r";
  SharedTally shared(4);
  LexemeTally a;
  LexemeTally b;
  LexemeTally::Gathered scratchA;
  LexemeTally::Gathered scratchB;
  std::map<std::string, std::int64_t> expected;
  const char* bigAt = nullptr;
  auto add = [&](LexemeTally& t, const std::string& s) {
    t.add(s);
    ++expected[shown(s)];
    if (&t == &a && s == big && bigAt == nullptr) bigAt = whereIsIn(a, big);
  };
  for (int i = 0; i < 300; ++i)
    add(a, "v" + std::to_string(i % 70));
  add(a, big);
  add(a, big);
  shared.drain(a, scratchA);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(contents(shared), expected);
  EXPECT_EQ(whereIs(shared, big), bigAt) << "copied, not moved";

  for (int i = 0; i < 300; ++i)
    add(i % 2 == 0 ? a : b, "v" + std::to_string(i % 90));
  add(a, big);
  add(b, big);
  add(b, bigger);
  shared.drain(b, scratchB);
  add(b, bigger);
  add(b, "w");
  shared.gather(a, scratchA);
  shared.gather(b, scratchB);
  for (unsigned i = 0; i < shared.shards(); ++i) {
    shared.addGathered(i, scratchA);
    shared.addGathered(i, scratchB);
  }
  EXPECT_EQ(contents(shared), expected);
}

// A tally that has grown keeps its old slot arrays as arena chunks: a lexeme too large for an
// ordinary chunk may then lie in one beside others, and a drain must copy it, not move the
// chunk it shares.
TEST(SharedTallyTest, DrainsATallyThatGrew) {
  constexpr std::size_t kSlots = std::size_t{1} << 16;
  const std::string big(300 << 10, 'q');
  LexemeTally local(LexemeTally::kLongFrom, kSlots);
  std::map<std::string, std::int64_t> expected;
  auto add = [&](const std::string& s) {
    local.add(s);
    ++expected[shown(s)];
  };
  // The last of these makes the table grow.
  for (std::size_t i = 0; i <= kSlots * 3 / 4; ++i)
    add("v" + std::to_string(i));
  add(big);
  for (int i = 0; i < 100; ++i)
    add("w" + std::to_string(i));
  add(big);
  SharedTally shared(4);
  LexemeTally::Gathered scratch;
  shared.drain(local, scratch);
  EXPECT_EQ(contents(shared), expected);
}

std::string numeralOf(std::size_t value, std::size_t size) {
  std::string s = std::to_string(value);
  return std::string(size - s.size(), '0') + s;
}

// Every numeral of up to kDigits digits has a place of its own, whatever bytes follow it, and
// its text comes back from its place.
TEST(NumeralTallyTest, EachNumeralHasAPlaceOfItsOwn) {
  std::vector<bool> taken(NumeralTally::kPlaces);
  const char after[] = {'\0', ' ', ';', '\xff', '9', '/', '0', '\n'};
  std::size_t next = 0;
  for (std::size_t size = 1, count = 10; size <= NumeralTally::kDigits; ++size, count *= 10) {
    for (std::size_t value = 0; value < count; ++value) {
      const std::string text = numeralOf(value, size);
      char padded[16];
      std::memset(padded, after[next++ % sizeof after], sizeof padded);
      std::memcpy(padded, text.data(), size);
      const std::size_t place = NumeralTally::placeOf(padded, size);
      ASSERT_LT(place, NumeralTally::kPlaces) << text;
      ASSERT_FALSE(taken[place]) << text;
      taken[place] = true;
      char back[NumeralTally::kDigits];
      ASSERT_EQ(std::string(back, NumeralTally::textOf(place, back)), text);
    }
  }
  EXPECT_FALSE(NumeralTally::holds("123456"));
  EXPECT_TRUE(NumeralTally::holds("00000"));
}

// By first digit, in byte order, a numeral before those it begins; those counted fewer than
// `least` times left out.
TEST(NumeralTallyTest, GivesNumeralsInByteOrder) {
  NumeralTally tally;
  std::vector<std::pair<std::string, std::uint64_t>> expected;
  for (std::size_t place = 0; place < NumeralTally::kPlaces; ++place) {
    const std::uint64_t n = place % 3;
    tally.add(place, n);
    char text[NumeralTally::kDigits];
    if (n >= 1) expected.emplace_back(std::string(text, NumeralTally::textOf(place, text)), n);
  }
  std::sort(expected.begin(), expected.end());
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (char d = '0'; d <= '9'; ++d) {
    NumeralTally::forEachInOrder({&tally}, d, 1, [&got](std::string_view s, std::uint64_t n) {
      got.emplace_back(std::string(s), n);
    });
  }
  EXPECT_EQ(got, expected);
  std::size_t twice = 0;
  NumeralTally::forEachInOrder({&tally}, '4', 2, [&twice](std::string_view s, std::uint64_t n) {
    EXPECT_EQ(s[0], '4');
    EXPECT_EQ(n, 2u);
    ++twice;
  });
  EXPECT_EQ(twice, std::count_if(expected.begin(), expected.end(),
                                 [](const auto& e) { return e.first[0] == '4' && e.second == 2; }));
}

// Tallies taken together add every place, whether a page of them holds few counts or many, or
// none, and whether counters wrap there or not.
TEST(NumeralTallyTest, TalliesTogetherAddEveryPlace) {
  std::mt19937 rng(3);
  NumeralTally a;
  NumeralTally b;
  NumeralTally none;
  std::vector<std::uint64_t> expected(NumeralTally::kPlaces);
  for (std::size_t place = 0; place < NumeralTally::kPlaces; ++place) {
    const bool sparse = (place / 5000) % 2 == 0;
    for (NumeralTally* t : {&a, &b}) {
      if (sparse && (t == &a || rng() % 50 != 0)) continue;
      const std::uint64_t n = rng() % 4 == 0 ? rng() % 70000 : rng() % 3;
      t->add(place, n);
      expected[place] += n;
    }
  }
  std::vector<std::uint64_t> got(NumeralTally::kPlaces);
  for (char d = '0'; d <= '9'; ++d) {
    NumeralTally::forEachInOrder(
        {&a, &none, &b}, d, 0, [&got](std::string_view s, std::uint64_t n) {
          got[NumeralTally::placeOf(std::string(s).append(8, '\0').data(), s.size())] = n;
        });
  }
  for (std::size_t place = 0; place < NumeralTally::kPlaces; ++place)
    ASSERT_EQ(got[place], expected[place]) << place;
}

// A count goes on past 32 bits as a counter wraps, in the token loop and as tallies are taken
// together.
TEST(NumeralTallyTest, CountsPastThirtyTwoBits) {
  Tallies tallies;
  const std::size_t seven = NumeralTally::placeOf("7\0\0\0\0\0\0\0", 1);
  const std::size_t other = NumeralTally::placeOf("00123\0\0\0", 5);
  tallies.numerals.add(seven, 0xffffffffu);
  tallies.numerals.add(other, 0x1ffffffffu);
  lexer::GuardedString buf("7 7 00123\n", 0);
  OutBuf out;
  ASSERT_EQ(scanTokens(Mode::kCounts, buf, out, tallies), ScanEnd::kInputEnded);
  EXPECT_EQ(tallies.numerals.count(seven), 0x100000001u);
  EXPECT_EQ(tallies.numerals.count(other), 0x200000000u);

  NumeralTally more;
  more.add(seven, 0xfffffffeu);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const char d : {'0', '7'}) {
    NumeralTally::forEachInOrder(
        {&tallies.numerals, &more}, d, 1,
        [&got](std::string_view s, std::uint64_t n) { got.emplace_back(std::string(s), n); });
  }
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"00123", 0x200000000u}, {"7", 0x100000001u + 0xfffffffeu}};
  EXPECT_EQ(got, expected);
}

// A bound that moves the tally into a map whenever it holds more than `at` lexemes, and
// runs out of memory at its drain number `failAt` (from 1; 0 for never).
struct IntoMap {
  static constexpr bool kBounded = true;
  bool full(const LexemeTally& t) const { return t.size() > at; }
  void drain(LexemeTally& t) {
    if (++drains == failAt) throw std::bad_alloc();
    t.forEach([this](std::string_view s, std::int64_t n) { (*into)[std::string(s)] += n; });
    t.clear();
  }
  std::size_t at;
  std::map<std::string, std::int64_t>* into;
  int failAt = 0;
  int drains = 0;
};

std::string words(int n, int distinct, const std::string& stem) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += stem + std::to_string(i % distinct) + (i % 7 == 6 ? ";\n" : " ");
  return s;
}

struct LoopInput {
  const char* name;
  std::string text;
};

// Sets the tally size from which the token loop looks ahead, for as long as it lives.
class LookAheadFrom {
 public:
  explicit LookAheadFrom(std::size_t lexemes) : before_(lookAheadFrom()) {
    useLookAheadFrom(lexemes);
  }
  ~LookAheadFrom() { useLookAheadFrom(before_); }
  LookAheadFrom(const LookAheadFrom&) = delete;
  LookAheadFrom& operator=(const LookAheadFrom&) = delete;

 private:
  std::size_t before_;
};

// Looking ahead from the first lexeme, from the fifth distinct one on, and never.
constexpr std::size_t kLookAheadFroms[] = {0, 5, std::numeric_limits<std::size_t>::max()};

// The token loop adds lexemes to a small tally at once, and to a larger one it holds the last
// few short lexemes back and adds them later: from the first lexeme, from the fifth distinct
// one, or never. Around how many it holds, short and long lexemes mixed, mostly new ones and
// mostly found ones in turn, lexemes cut by blocks of every size, an error after lexemes still
// held: the same counts as adding each at once.
std::vector<LoopInput> loopInputs() {
  const int held = static_cast<int>(detail::LookAhead<Unbounded>::kDepth);
  const std::string many = words(3000, 700, "v");
  const std::string sixteen(16, 'q');
  const std::string seventeen(17, 'q');
  std::string numerals;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string((i * 7919) % (i % 3 == 0 ? 300 : 1000003));
    numerals += std::string(static_cast<std::size_t>(i % 4 == 0 ? i % 3 : 0), '0') + n +
                (i % 9 == 8 ? ";\n" : " ");
  }
  return {
      {"no lexemes", "+ - * ( ) ;\n"},
      {"one lexeme", "x"},
      {"fewer than are held", words(held / 3, 3, "a")},
      {"one fewer than are held", words(held - 1, 4, "a")},
      {"as many as are held", words(held, 4, "a")},
      {"one more than are held", words(held + 1, 4, "a")},
      {"half as many as are held", words(held / 2, held / 2, "a")},
      {"many, often repeated", many},
      {"all different", words(2000, 2000, "name_")},
      {"long and short", words(200, 30, "a_rather_long_name_") + words(200, 30, "k") +
                             "s = \"a string longer than sixteen\" + \"short\";\n" + many},
      {"sizes round the short form", sixteen + " " + seventeen + " " + sixteen + "r " + sixteen +
                                         " x12345678 x1234567 " + seventeen +
                                         " x12345678 x1234567 x123456789 x12345679 x123456789\n"},
      {"new, then found, then new again, short and long",
       words(600, 600, "n") + words(600, 600, "a_rather_long_name_") + words(1200, 30, "n") +
           words(1200, 30, "a_rather_long_name_") + words(600, 600, "m") +
           words(600, 600, "another_long_name_")},
      {"numbers and strings", "1 22 333 \"\" \"a\" 1 22 \"a\" 4444444444444444444 1\n"},
      {"numerals of every size", numerals},
      {"error before the first is added", words(5, 3, "a") + " 12ab " + words(30, 3, "a")},
      {"error once many are held", many + " 12ab " + many},
      {"error in a lexeme cut by a block", many + " \"cut by the end"},
      {"comments between lexemes", "a // b c d\nb /* x */ a\n" + many + "// end"},
  };
}

TEST(TokenLoopTest, CountsAsTokenByTokenInEveryRegime) {
  for (const LoopInput& input : loopInputs()) {
    const TokenByToken expected = tokenByToken(input.text);
    for (const std::size_t from : kLookAheadFroms) {
      const LookAheadFrom setting(from);
      for (const std::size_t chunk : {0u, 1u, 2u, 5u, 17u, 64u}) {
        for (const Mode mode : {Mode::kCounts, Mode::kListing}) {
          // Unbounded, then drained at every lexeme, every few and now and then.
          constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
          for (const std::size_t at :
               {kUnbounded, std::size_t{0}, std::size_t{3}, std::size_t{200}}) {
            lexer::GuardedString buf(input.text, chunk);
            OutBuf out;
            Tallies tallies;
            std::map<std::string, std::int64_t> got;
            ScanEnd end;
            if (at == kUnbounded) {
              end = scanTokens(mode, buf, out, tallies);
            } else {
              end = scanTokens(mode, buf, out, tallies, IntoMap{at, &got});
              // Drained whenever it held more.
              EXPECT_LE(tallies.lexemesFrequency.size(), at) << input.name << ", " << from;
            }
            tallies.lexemesFrequency.forEach(
                [&got](std::string_view s, std::int64_t n) { got[std::string(s)] += n; });
            for (char d = '0'; d <= '9'; ++d) {
              NumeralTally::forEachInOrder({&tallies.numerals}, d, 1,
                                           [&got](std::string_view s, std::uint64_t n) {
                                             got[std::string(s)] += static_cast<std::int64_t>(n);
                                           });
            }
            const std::string where =
                std::string(input.name) + ", looking ahead from " + std::to_string(from) +
                ", blocks of " + std::to_string(chunk) +
                (at == kUnbounded ? ", unbounded" : ", drained above " + std::to_string(at)) +
                (mode == Mode::kListing ? ", -v" : "");
            EXPECT_EQ(end, expected.end) << where;
            EXPECT_EQ(tallies.tokenTypesFrequency, expected.counts) << where;
            EXPECT_EQ(got, expected.lexemes) << where;
          }
        }
      }
    }
  }
}

// Memory that runs out as a lexeme is added ends the run as such, whether the lexeme was
// still held when the input ended or had left as later ones came.
TEST(TokenLoopTest, MemoryRunningOutWhileLexemesAreHeld) {
  const std::string few = words(5, 5, "a");
  const std::string many = words(300, 100, "a");
  const LookAheadFrom setting(0);
  for (const std::string* text : {&few, &many}) {
    for (const int failAt : {1, 3}) {
      for (const std::size_t chunk : {0u, 3u}) {
        lexer::GuardedString buf(*text, chunk);
        OutBuf out;
        Tallies tallies;
        std::map<std::string, std::int64_t> got;
        EXPECT_EQ(scanTokens(Mode::kCounts, buf, out, tallies, IntoMap{0, &got, failAt}),
                  ScanEnd::kMemory)
            << text->size() << " bytes, failing at drain " << failAt << ", blocks of " << chunk;
      }
    }
  }
}

}  // namespace

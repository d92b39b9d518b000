#ifndef LEXER_SCANNER_CLASSIFY_H
#define LEXER_SCANNER_CLASSIFY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "scanner/grammar.h"

// The vector scan: a block is classified 64 bytes at a time into one bit mask per run class,
// each bit set where a run of that class stops, and a run loop then finds its end with one
// count of trailing zeros instead of a test and a branch per byte. The masks are computed
// from the byte classes of the grammar (kBytes, through the run predicates), never written
// out by hand; the grammar itself stays scanToken(), which a cursor over a classified source
// runs with these masks.

namespace lexer {

// The run classes, one for each predicate that scanToken() runs over.
enum RunClass : std::uint8_t { kSpaceRun, kDigitRun, kWordRun, kStringRun, kRunClasses };

template <typename Pred>
struct RunClassOf;
template <>
struct RunClassOf<IsSpace> : std::integral_constant<RunClass, kSpaceRun> {};
template <>
struct RunClassOf<IsDigit> : std::integral_constant<RunClass, kDigitRun> {};
template <>
struct RunClassOf<InWord> : std::integral_constant<RunClass, kWordRun> {};
template <>
struct RunClassOf<InString> : std::integral_constant<RunClass, kStringRun> {};

// Bytes are classified in chunks of this many, each chunk starting at a multiple of it.
inline constexpr std::size_t kChunk = 64;

// A chunk of 64 bytes classified: bit i of stop[k] is set if a run of class k stops at byte i
// (the byte is not in the run) or the chunk's window ends there.
struct alignas(32) ChunkStops {
  std::uint64_t stop[kRunClasses];
};

// The classes as a vector unit finds them with two 16-entry table lookups: byte c is marked
// for class k if lo[c % 16] & hi[c / 16] & bits[k] is not 0. Each bit stands for a set of high
// nibbles times a set of low nibbles; a class takes one bit for each different set of low
// nibbles among its rows. What is marked is the smaller side of each class: its bytes, or the
// bytes that stop it (marksStops).
struct RunTables {
  std::array<std::uint8_t, 16> lo{};
  std::array<std::uint8_t, 16> hi{};
  std::array<std::uint8_t, kRunClasses> bits{};
  std::array<bool, kRunClasses> marksStops{};
  int used = 0;  // bits taken; more than 8 cannot be looked up so

  template <typename Pred>
  constexpr void add(Pred in) {
    constexpr RunClass k = RunClassOf<Pred>::value;
    int inRun = 0;
    for (int c = 0; c < 256; ++c)
      inRun += in(static_cast<unsigned char>(c)) ? 1 : 0;
    const bool stops = inRun > 128;
    marksStops[k] = stops;
    std::array<std::uint16_t, 16> rows{};
    for (int c = 0; c < 256; ++c) {
      if (in(static_cast<unsigned char>(c)) != stops)
        rows[static_cast<std::size_t>(c / 16)] |= static_cast<std::uint16_t>(1u << (c % 16));
    }
    std::array<bool, 16> done{};
    for (std::size_t h = 0; h < 16; ++h) {
      if (rows[h] == 0 || done[h]) continue;
      if (used == 8) {
        used = 9;
        return;
      }
      const auto bit = static_cast<std::uint8_t>(1u << used++);
      bits[k] = static_cast<std::uint8_t>(bits[k] | bit);
      for (std::size_t h2 = h; h2 < 16; ++h2) {
        if (rows[h2] != rows[h]) continue;
        done[h2] = true;
        hi[h2] = static_cast<std::uint8_t>(hi[h2] | bit);
      }
      for (std::size_t l = 0; l < 16; ++l) {
        if ((rows[h] >> l) & 1u) lo[l] = static_cast<std::uint8_t>(lo[l] | bit);
      }
    }
  }

  // Whether the tables give byte c as stopping a run of class k.
  constexpr bool stops(RunClass k, unsigned char c) const {
    const bool marked = (lo[c % 16] & hi[c / 16] & bits[k]) != 0;
    return marked == marksStops[k];
  }
};

inline constexpr RunTables kRunTables = [] {
  RunTables t;
  t.add(IsSpace{});
  t.add(IsDigit{});
  t.add(InWord{});
  t.add(InString{});
  return t;
}();

static_assert(kRunTables.used <= 8, "the run classes need more than 8 bits of table lookup");

// Whether the tables agree with the predicates on every byte.
template <typename Pred>
constexpr bool tablesAgree(Pred in) {
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    if (kRunTables.stops(RunClassOf<Pred>::value, b) == in(b)) return false;
  }
  return true;
}
static_assert(tablesAgree(IsSpace{}) && tablesAgree(IsDigit{}) && tablesAgree(InWord{}) &&
              tablesAgree(InString{}));

// Whether this processor has the vector unit the classification needs (AVX2), and the bit
// instructions that the vector cursor's loops are built with (BMI1 and BMI2:
// LEXER_VECTOR_CODE).
bool vectorScanSupported();

// The instructions that code which runs the vector cursor alone may be built with, in an
// attribute list: a shift then takes its count in any register, where a plain x86-64 shift
// takes it in one register only, which the token loop then has to keep free.
#if defined(__x86_64__)
#define LEXER_VECTOR_CODE gnu::target("bmi,bmi2")
#else
#define LEXER_VECTOR_CODE
#endif

// Whether guarded blocks are scanned with the masks; on by default where supported. Read by
// withBlockCursor() each time it makes a cursor.
bool vectorScanOn();
// Turns the vector scan on (where supported) or off, for the cursors made from now on.
void useVectorScan(bool on);
// The chunks that a block cursor made from now on classifies first in a block, and where
// comment lines have passed over the chunks before (at least 1; 8 by default).
void useFirstStretch(std::size_t chunks);
std::size_t firstStretch();

// Classifies the chunks [from, to) of `base` into `out[from, to)`: `base` starts on a chunk,
// and those chunks are readable. The window's end, byte `end` from `base`, stops every class:
// in chunk to - 1, or at the first byte of chunk `to`, whose masks out[to] are then written
// with that stop alone. The window starts at byte `begin`, in chunk `from`. The space class
// also runs through each comment line of the window: from the first byte of a line that
// starts after a line feed at or after `begin` and whose first token is a comment, through
// the line feed that ends it before `end`. Only while vectorScanOn().
void classifyChunks(const char* base, std::size_t from, std::size_t to, std::size_t begin,
                    std::size_t end, ChunkStops* out);

// Where whitespace and whole comment lines from p on end: p stands just past a line feed, and
// the result is the first byte from there that starts a line's first token other than a
// comment both of whose bytes lie before `end`, or, where every line before `end` is blank or
// such a comment, the start of the last of them (just past the last line feed before `end`,
// or p).
// Either is a token start. Reads the aligned chunks that hold [p, end) whole and looks at no
// byte from `end` on. Only while vectorScanOn().
const char* skipCommentLines(const char* p, const char* end);

}  // namespace lexer

#endif

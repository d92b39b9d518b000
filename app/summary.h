#ifndef LEXER_APP_SUMMARY_H
#define LEXER_APP_SUMMARY_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/numeral_tally.h"
#include "app/output.h"
#include "app/scan_end.h"
#include "app/tally.h"

class Pool;

// A lexeme that occurred at least twice, with its count; the text is borrowed from a tally.
// Ordered byte-wise (bytes compared as unsigned values, a prefix first).
struct Repeated {
  std::uint64_t prefix;  // the first eight bytes, big-endian, zero-padded: orders as they do
  std::string_view lexeme;
  std::int64_t count;

  bool operator<(const Repeated& other) const {
    if (prefix != other.prefix) return prefix < other.prefix;
    return lexeme < other.lexeme;  // string_view compares bytes as unsigned char
  }
};

// The lexemes of `tally` that occurred at least twice, in order.
std::vector<Repeated> repeatedLexemes(const LexemeTally& tally);

// Writes "Token counts:" and one "name:count" line per kind that occurred, in kind order.
// Writes nothing if no kind occurred.
void printTokenCounts(const TokenCounts& tokenTypesFrequency, OutBuf& out);

// Writes both summaries: the token counts, then "Lexemes that appear more than once:" and
// one "lexeme (count times)" line per repeated lexeme in order (nothing, not even the
// heading, if there is none). The repeated lexemes are those of `repeated`, which come in
// parts, each in order, no lexeme in two, and the numerals that occurred at least twice in
// all of `numerals` together, none of which is in a part. With a pool, the lines are made on
// its threads: those of each first digit apart, the others in pieces of about `pieceSize`
// lines, each merged from its parts, and written as soon as it and those before it are made.
// Whatever memory this needs is taken before the first line is written. Throws
// std::bad_alloc when memory runs out.
void printSummaries(const TokenCounts& tokenTypesFrequency,
                    const std::vector<std::vector<Repeated>>& repeated,
                    const std::vector<const NumeralTally*>& numerals, OutBuf& out,
                    std::size_t pieceSize, Pool* pool = nullptr);

// printSummaries(), and how the run ends with it: kInputEnded, or kWriteFailed, or kMemory
// when memory ran out before the first line was written.
ScanEnd writeSummaries(const TokenCounts& tokenTypesFrequency,
                       const std::vector<std::vector<Repeated>>& repeated,
                       const std::vector<const NumeralTally*>& numerals, OutBuf& out,
                       std::size_t pieceSize, Pool* pool = nullptr);

#endif

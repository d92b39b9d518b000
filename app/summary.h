#ifndef LEXER_APP_SUMMARY_H
#define LEXER_APP_SUMMARY_H

#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

#include "app/tally.h"

// Writes "Token counts:" and one "name:count" line per kind that occurred, in kind order.
// Writes nothing if no kind occurred.
void printTokenCounts(const TokenCounts& tokenTypesFrequency, std::ostream& out);

// The lexemes that occurred at least twice, in byte-wise order (bytes compared as unsigned
// values, a prefix first), with their counts. The texts are borrowed from the tally.
struct Repeated {
  std::uint64_t prefix;  // the first eight bytes, big-endian, zero-padded: orders as they do
  std::string_view lexeme;
  std::int64_t count;

  bool operator<(const Repeated& other) const {
    if (prefix != other.prefix) return prefix < other.prefix;
    return lexeme < other.lexeme;  // string_view compares bytes as unsigned char
  }
};
std::vector<Repeated> repeatedLexemes(const LexemeTally& lexemesFrequency);

// Writes "Lexemes that appear more than once:" and one "lexeme (count times)" line per
// lexeme that occurred at least twice, in byte-wise order. Writes nothing if none did.
void printRepeatedLexemes(const std::vector<Repeated>& repeated, std::ostream& out);
void printRepeatedLexemes(const LexemeTally& lexemesFrequency, std::ostream& out);

// Both summaries. Whatever memory they need is taken before the first line is written.
void printSummaries(const TokenCounts& tokenTypesFrequency, const LexemeTally& lexemesFrequency,
                    std::streambuf& out);
// The same from repeated lexemes that come in parts, each sorted, no lexeme in two parts,
// put in order and formatted on up to `threads` threads.
void printSummaries(const TokenCounts& tokenTypesFrequency,
                    const std::vector<std::vector<Repeated>>& repeated, std::streambuf& out,
                    unsigned threads);

#endif

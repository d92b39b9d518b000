#ifndef LEXER_APP_SUMMARY_H
#define LEXER_APP_SUMMARY_H

#include <ostream>

#include "app/tally.h"

// Writes "Token counts:" and one "name:count" line per kind that occurred, in kind order.
// Writes nothing if no kind occurred.
void printTokenCounts(const TokenCounts& tokenTypesFrequency, std::ostream& out);

// Writes "Lexemes that appear more than once:" and one "lexeme (count times)" line per lexeme
// that occurred at least twice, in byte-wise order of the lexemes (bytes compared as unsigned
// values, a prefix first). Writes nothing if no lexeme occurred twice.
void printRepeatedLexemes(const LexemeTally& lexemesFrequency, std::ostream& out);

#endif

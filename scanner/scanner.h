#ifndef LEXER_SCANNER_SCANNER_H
#define LEXER_SCANNER_SCANNER_H

#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <string_view>

#include "token/token.h"

// True for the seven delimiters ; ( ) + * - = and false for every other value.
bool isDelimiter(int ch);

// Reads the next token from `in`, as a sequence of peek() and get() on `in` would. Consumes
// the whitespace and comments before the token and the token's own bytes; the byte that ends
// an identifier or an integer constant (whitespace or a delimiter) stays unread. An error
// token has consumed the byte that made the error.
//
// Like istream's own input functions it first constructs a sentry: the stream tied to `in`
// is flushed, and a stream that is not good() gives DONE and gets failbit. Meeting the end
// of input sets eofbit, so the call after DONE, or after a token that ended at the last byte,
// gives DONE and sets failbit: `while (in)` loops end. An exception from the stream buffer
// sets badbit and gives DONE; it is rethrown if in.exceptions() has badbit.
Token getToken(std::istream& in);

namespace lexer {

// Which of the lexical errors an ERR token is.
enum class ScanError : std::uint8_t {
  kNone,             // not an error
  kSlashAtEnd,       // a slash as the last byte of the input
  kSlashNotComment,  // a slash followed by a byte other than a slash
  kBadNumber,        // digits followed directly by a byte that is no digit, space or delimiter
  kStringCutByLine,  // a string constant cut by a line feed, which ends its lexeme
  kStringCutByEnd,   // a string constant cut by the end of input
  kBadByte,          // a byte that cannot start a token
};

// Where a byte is: line 1 is the first, and a line begins after each line feed; the column
// is the byte's place in its line, from 1. Bytes are counted, not characters.
struct Position {
  std::uint64_t line;
  std::uint64_t column;
};

// A token whose lexeme is borrowed from the scanner or the stream buffer: it stays valid
// until the next call of the scanner, or until the stream buffer is next read or changed.
struct ScannedToken {
  Token::TokenType type;
  std::string_view lexeme;  // empty for DONE
  std::uint64_t offset;     // of the lexeme's first byte (for DONE: of the end of input)
  ScanError error;          // kNone unless type is ERR
};

// The tokens of a stream buffer without copying their lexemes. Each call of next() leaves
// the buffer positioned exactly as getToken would, so it may be mixed with other reads of
// the buffer; offsets count the bytes the scanner itself consumed, from where it began.
// Once it has met the end of input it reads no more and keeps returning DONE.
class Scanner {
 public:
  // With `trackLines`, position() tells the line and column of every token; without it,
  // no line feed is counted.
  explicit Scanner(std::streambuf& source, bool trackLines = false);
  Scanner(Scanner&& other) noexcept;
  Scanner& operator=(Scanner&& other) noexcept;
  ~Scanner();

  ScannedToken next();

  // The line and column of the first byte of the token that next() last returned (for
  // DONE: of the end of input). {0, 0} unless the scanner tracks lines.
  Position position() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lexer

#endif

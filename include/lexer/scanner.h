#ifndef LEXER_SCANNER_H
#define LEXER_SCANNER_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <iterator>
#include <memory>
#include <streambuf>
#include <string_view>

#include <lexer/token.h>

namespace lexer {

// True for the seven delimiters ; ( ) + * - = and false for every other value.
LEXER_API bool isDelimiter(int ch);

// Reads the next token from `in`, as a sequence of peek() and get() on `in` would. Consumes
// the whitespace and comments before the token and the token's own bytes; the byte that ends
// an identifier or an integer constant (whitespace or a delimiter) stays unread. An error
// token has consumed the byte that made the error.
//
// Like istream's own input functions it first constructs a sentry: the stream tied to `in`
// is flushed, and a stream that is not good() gives DONE and gets failbit. A call that meets
// the end of input sets eofbit: the call that gives DONE, and the call whose identifier or
// integer ends at the last byte. So after `x=1;` the call after `;` gives DONE with eofbit
// alone and the one after it DONE with failbit, while after `x=1` the call after `1` gives
// DONE with failbit at once: a `while (in)` loop ends either way, but may see DONE twice;
// stop at DONE. An exception from the stream buffer sets badbit and gives DONE; it is
// rethrown if in.exceptions() has badbit.
LEXER_API Token getToken(std::istream& in);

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

// A short English text for `error`, without a capital or a full stop ("digits followed by a
// letter or another byte that cannot end a number"); empty for kNone.
LEXER_API std::string_view describe(ScanError error);

// Where a byte is: line 1 is the first, and a line begins after each line feed; the column
// is the byte's place in its line, from 1. Bytes are counted, not characters.
struct Position {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};

// A token whose lexeme is borrowed from the scanner that returned it. The lexeme of the
// token that next() last returned and that of the token that peek() returned since both stay
// valid until the following call of next(), and no longer: keep the current token and look
// at the next one with peek(), rather than holding two tokens from next().
//
//   lexer::ScannedToken t = scanner.next();
//   while (t.type != lexer::Token::DONE) {
//     if (t.type == lexer::Token::VAR && scanner.peek().type == lexer::Token::EQOP) ...
//     t = scanner.next();
//   }
//
// Copy the lexeme into a std::string to keep it longer.
struct ScannedToken {
  Token::TokenType type = Token::DONE;
  std::string_view lexeme;             // empty for DONE
  std::uint64_t offset = 0;            // of the lexeme's first byte (for DONE: of the end of input)
  ScanError error = ScanError::kNone;  // kNone unless type is ERR
  Position position;  // of the lexeme's first byte; {0, 0} unless lines are tracked
};

// Where the bytes that a scanner is given start in their input, and whether it counts lines.
// Offsets, lines and columns of the tokens count on from these.
struct ScanOptions {
  bool trackLines = false;
  std::uint64_t offset = 0;  // of the buffer's next byte
  std::uint64_t line = 1;    // and its line and column, if lines are tracked
  std::uint64_t column = 1;
};

// The tokens of a stream buffer. Each call of next() leaves the buffer positioned exactly as
// getToken would; peek() reads the token after that one, and so leaves the buffer after it.
// Offsets, lines and columns count the bytes that the scanner itself consumed: bytes that
// others read from the buffer between calls are not counted. Once the scanner has met the end
// of input it reads no more and keeps returning DONE; a scanner that was moved from returns
// DONE too.
//
// If the stream buffer throws, the exception leaves next() or peek(). The bytes read before
// it stay consumed and counted, and the token they began is lost: the next call scans on from
// where the buffer then stands.
//
// Iterating over a scanner gives the tokens that next() gives, errors included, up to the
// end of input and without DONE.
class LEXER_API Scanner {
 public:
  class Iterator;
  struct Sentinel {};

  // With `trackLines`, each token tells its line and column; without it, no line feed is
  // counted and positions are {0, 0}.
  explicit Scanner(std::streambuf& source, bool trackLines = false);
  Scanner(std::streambuf& source, const ScanOptions& options);
  Scanner(Scanner&& other) noexcept;
  Scanner& operator=(Scanner&& other) noexcept;
  ~Scanner();

  ScannedToken next();
  // The token that the next call of next() will return.
  ScannedToken peek();

  // The position of the token that next() last returned; {0, 0} before the first call and
  // unless lines are tracked.
  Position position() const;

  // Starts the iteration by reading the first token.
  Iterator begin();
  Sentinel end() const { return {}; }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads a scanner's tokens, one next() for each step.
class Scanner::Iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = ScannedToken;
  using difference_type = std::ptrdiff_t;
  using pointer = const ScannedToken*;
  using reference = const ScannedToken&;

  Iterator() = default;
  explicit Iterator(Scanner& scanner) : scanner_(&scanner), token_(scanner.next()) {}

  reference operator*() const { return token_; }
  pointer operator->() const { return &token_; }
  Iterator& operator++() {
    token_ = scanner_->next();
    return *this;
  }
  void operator++(int) { ++*this; }

  friend bool operator==(const Iterator& i, Sentinel) { return i.token_.type == Token::DONE; }
#if __cplusplus < 202002L
  friend bool operator==(Sentinel s, const Iterator& i) {
    return i == s;
  }
  friend bool operator!=(const Iterator& i, Sentinel s) {
    return !(i == s);
  }
  friend bool operator!=(Sentinel s, const Iterator& i) {
    return !(i == s);
  }
#endif

 private:
  Scanner* scanner_ = nullptr;
  ScannedToken token_;
};

inline Scanner::Iterator Scanner::begin() {
  return Iterator(*this);
}

}  // namespace lexer

#endif

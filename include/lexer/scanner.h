#ifndef LEXER_SCANNER_H
#define LEXER_SCANNER_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <iterator>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

#include <lexer/token.h>

namespace lexer {
inline namespace v2 {

// True for the seven delimiters ; ( ) + * - = and false for every other value.
LEXER_API bool isDelimiter(int ch);

// Reads the next token from `in`, as a sequence of peek() and get() on `in` would. Consumes
// the whitespace and comments before the token and the token's own bytes; the byte that ends
// an identifier or an integer constant (whitespace or a delimiter) stays unread. An error
// token has consumed the byte that made the error.
//
// Like istream's own input functions it first constructs a sentry: the stream tied to `in`
// is flushed, and a stream that is not good() gives DONE and gets failbit. A call that meets
// the end of input sets eofbit: the call that gives DONE, and a call whose token had to look
// past the last byte to end: an identifier or an integer that ends at the last byte, a string
// constant cut by the end, a slash as the last byte. So after `x=1;` the call after `;` gives DONE
// with eofbit alone and the one after it DONE with failbit, while after `x=1` the call after `1`
// gives DONE with failbit at once: a `while (in)` loop ends either way, but may see DONE twice;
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

// A token of a scanner. Over a text in memory its lexeme is a view into the text, valid as
// long as the text is. Over a stream buffer the lexeme is borrowed from the scanner: the
// lexeme of the token that next() last returned and that of the token that peek() returned
// since both stay valid until the following call of next(), and no longer. So keep the
// current token and look at the next one with peek(), rather than holding two tokens from
// next():
//
//   lexer::ScannedToken t = scanner.next();
//   while (t.type != lexer::Token::DONE) {
//     if (t.type == lexer::Token::VAR && scanner.peek().type == lexer::Token::EQOP) ...
//     t = scanner.next();
//   }
//
// and copy the lexeme into a std::string to keep it longer.
struct ScannedToken {
  Token::TokenType type = Token::DONE;
  std::string_view lexeme;             // empty for DONE
  std::uint64_t offset = 0;            // of the lexeme's first byte (for DONE: of the end of input)
  ScanError error = ScanError::kNone;  // kNone unless type is ERR
  Position position;  // of the lexeme's first byte; {0, 0} unless lines are tracked
};

// Where the bytes that a scanner is given start in their input (the text's first byte, or
// the buffer's next one), and whether it counts lines.
// Offsets, lines and columns of the tokens count on from these.
struct ScanOptions {
  bool trackLines = false;
  std::uint64_t offset = 0;  // of the first byte given
  std::uint64_t line = 1;    // and its line and column, if lines are tracked
  std::uint64_t column = 1;
};

// The tokens of a text in memory, or of a stream buffer.
//
// Over a text, each lexeme is a view into the text, valid as long as the text is: tokens may
// be kept, from next(), peek() or an iterator pair, for as long as the text lives. The text
// must outlive the scanner and stay unchanged; a temporary std::string is refused at compile
// time. Its tokens, offsets and positions are those of a scanner over a stream buffer of the
// same bytes.
//
// Over a stream buffer, each call of next() leaves the buffer positioned exactly as getToken
// would; peek() reads the token after that one, and so leaves the buffer after it. Offsets,
// lines and columns count the bytes that the scanner itself consumed: bytes that others read
// from the buffer between calls are not counted. The lexemes are borrowed from the scanner, as
// ScannedToken tells.
//
// Once the scanner has met the end of input it reads no more and keeps returning DONE; a
// scanner that was moved from returns DONE too.
//
// If the stream buffer throws, or memory for a lexeme runs out, the exception leaves next()
// or peek(), and the scanner has failed: no token is made of what was read before it, every
// later next() and peek() gives DONE and reads nothing, and failed() is true.
//
// Iterating over a scanner gives the tokens that next() gives, errors included, up to the
// end of input and without DONE. Scanner::Iterator is an input iterator, and end() is a
// default-constructed one, as for std::istream_iterator.
//
// One scanner is used by one thread at a time; scanners share no mutable state, so
// different threads may each use their own.
class LEXER_API Scanner {
 public:
  class Iterator;

  // The tokens of `text`, which must outlive the scanner.
  explicit Scanner(std::string_view text);
  Scanner(std::string_view text, const ScanOptions& options);
  // A string literal or a C string, up to its first zero byte.
  explicit Scanner(const char* text) : Scanner(std::string_view(text)) {}
  Scanner(const char* text, const ScanOptions& options)
      : Scanner(std::string_view(text), options) {}
  // Refused: the text would be freed while the scanner still points into it.
  explicit Scanner(const std::string&& text) = delete;
  Scanner(const std::string&& text, const ScanOptions& options) = delete;

  // The tokens of `source`, which must outlive the scanner. With `trackLines`, each token
  // tells its line and column; without it, no line feed is counted and positions are {0, 0}.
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

  // True once the stream buffer has thrown, or memory has run out, in next() or peek().
  bool failed() const;

  // Starts the iteration by reading the first token.
  Iterator begin();
  Iterator end() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads a scanner's tokens, one next() for each step. Iterators compare equal when both are
// at the end (the end of input, or default-constructed), or both are not and read the same
// scanner.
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
  // An iterator that holds the token before the step: `*it++` is that token.
  Iterator operator++(int) {
    Iterator before = *this;
    ++*this;
    return before;
  }

  friend bool operator==(const Iterator& a, const Iterator& b) {
    const bool aEnded = a.token_.type == Token::DONE;
    const bool bEnded = b.token_.type == Token::DONE;
    return aEnded == bEnded && (aEnded || a.scanner_ == b.scanner_);
  }
  friend bool operator!=(const Iterator& a, const Iterator& b) { return !(a == b); }

 private:
  Scanner* scanner_ = nullptr;
  ScannedToken token_;
};

inline Scanner::Iterator Scanner::begin() {
  return Iterator(*this);
}

inline Scanner::Iterator Scanner::end() const {
  return Iterator();
}

}  // namespace v2
}  // namespace lexer

#endif

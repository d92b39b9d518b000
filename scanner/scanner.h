#ifndef LEXER_SCANNER_SCANNER_H
#define LEXER_SCANNER_SCANNER_H

#include <cstddef>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>

#include "token/token.h"

// True for the seven delimiters ; ( ) + * - = and false for every other value.
bool isDelimiter(int ch);

// Reads the next token from `in`. Consumes the whitespace and comments before the token and
// the token's own bytes; the byte that ends an identifier or an integer constant (whitespace
// or a delimiter) stays unread. An error token has consumed the byte that made the error. At
// the end of input it returns DONE, with an empty lexeme, and keeps returning it.
// The bytes are taken straight from in.rdbuf(); the stream's state flags are not changed.
Token getToken(std::istream& in);

// A token whose lexeme is borrowed: it stays valid until the next call of Scanner::next or
// until the stream buffer is next read or changed.
struct ScannedToken {
  Token::TokenType type;
  std::string_view lexeme;
};

// The scanner behind getToken, for callers that want tokens without copying their lexemes.
// It reads the stream buffer's get area in place, in blocks, and falls back to one byte at a
// time for a buffer that has no get area. Each call of next() leaves `source` positioned
// exactly as getToken would, so calls may be mixed with other reads of `source`. Between
// calls the scanner holds no input: only the capacity of a buffer for lexemes that span two
// blocks of `source`.
class Scanner {
 public:
  explicit Scanner(std::streambuf& source) : source_(&source) {}

  ScannedToken next();

 private:
  void attach();
  void commit();
  bool refill();
  void keep(const char* from) {
    if (from != cur_) spill_.append(from, static_cast<std::size_t>(cur_ - from));
  }
  std::string_view spilled() const { return spill_.view(); }
  std::string_view taken(const char* from);
  ScannedToken finish(Token::TokenType type, std::string_view lexeme) {
    commit();
    return {type, lexeme};
  }

  std::streambuf* source_;
  const char* mark_ = nullptr;  // first byte of the window not yet consumed from source_
  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  bool single_ = false;  // the window is byte_, read with sgetc because source_ has no get area
  char byte_ = 0;
  // Grows with realloc, which moves a large block by remapping its pages: a lexeme of many
  // megabytes then costs about its own size in memory, not two or three times that.
  class Bytes {
   public:
    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes();
    void append(const char* p, std::size_t n);
    void clear() { size_ = 0; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_, size_}; }

   private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };
  Bytes spill_;
};

#endif

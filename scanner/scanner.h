#ifndef LEXER_SCANNER_SCANNER_H
#define LEXER_SCANNER_SCANNER_H

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

#include "token/token.h"

// True for the seven delimiters ; ( ) + * - = and false for every other value.
bool isDelimiter(int ch);

// Reads the next token from `in`. Consumes the whitespace and comments before the token and
// the token's own bytes; the byte that ends an identifier or an integer constant (whitespace
// or a delimiter) stays unread. An error token has consumed the byte that made the error. At
// the end of input it returns DONE, with an empty lexeme, and keeps returning it.
// The bytes are taken straight from in.rdbuf(); the stream's state flags are not changed.
Token getToken(std::istream& in);

namespace scanner_detail {

enum ByteClass : std::uint8_t { kOther, kSpace, kDigit, kLetter, kQuote, kSlash, kDelimiter };

struct Tables {
  std::array<ByteClass, 256> cls{};
  std::array<Token::TokenType, 256> delimiter{};
  std::array<bool, 256> endsWord{};  // whitespace or a delimiter

  constexpr Tables() {
    for (int c = 0; c < 256; ++c) {
      ByteClass k = kOther;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') k = kSpace;
      if (c >= '0' && c <= '9') k = kDigit;
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) k = kLetter;
      if (c == '"') k = kQuote;
      if (c == '/') k = kSlash;
      cls[static_cast<std::size_t>(c)] = k;
      delimiter[static_cast<std::size_t>(c)] = Token::ERR;
    }
    const std::pair<char, Token::TokenType> delimiters[] = {
        {';', Token::SC},     {'(', Token::LPAREN},  {')', Token::RPAREN}, {'+', Token::PLUSOP},
        {'*', Token::STAROP}, {'-', Token::MINUSOP}, {'=', Token::EQOP},
    };
    for (const auto& [c, type] : delimiters) {
      cls[static_cast<unsigned char>(c)] = kDelimiter;
      delimiter[static_cast<unsigned char>(c)] = type;
    }
    for (std::size_t c = 0; c < 256; ++c)
      endsWord[c] = cls[c] == kSpace || cls[c] == kDelimiter;
  }
};

inline constexpr Tables kTables;

inline std::size_t u(char c) {
  return static_cast<unsigned char>(c);
}

// The protected get-area members of std::streambuf, reached through pointers to members so
// that they work on any stream buffer.
struct GetArea : std::streambuf {
  static const char* next(std::streambuf& b) { return (b.*&GetArea::gptr)(); }
  static const char* end(std::streambuf& b) { return (b.*&GetArea::egptr)(); }
  static void bump(std::streambuf& b, int n) { (b.*&GetArea::gbump)(n); }
};

inline Token::TokenType keyword(std::string_view word) {
  // memcmp with a constant size compiles to a few loads and compares.
  switch (word.size()) {
    case 3: return std::memcmp(word.data(), "int", 3) == 0 ? Token::INTKW : Token::VAR;
    case 5: return std::memcmp(word.data(), "print", 5) == 0 ? Token::PRINTKW : Token::VAR;
    case 6: return std::memcmp(word.data(), "string", 6) == 0 ? Token::STRKW : Token::VAR;
    default: return Token::VAR;
  }
}

}  // namespace scanner_detail

// A token whose lexeme is borrowed: it stays valid until the next call of the Scanner or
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

  ScannedToken next() { return scan<false>(); }

  // A stream buffer may promise that its get area is never null, that the byte just past the
  // end of every get area it makes is readable and equals kGuard, and that no get area is
  // longer than INT_MAX bytes. For such a buffer, nextGuarded() gives the same tokens as
  // next() and tests for the end of a block once per token instead of once per byte.
  static constexpr char kGuard = ';';

  ScannedToken nextGuarded() {
    ScannedToken t;
    if (quick(t)) return t;
    return scan<true>();
  }

 private:
  // Every token that lies wholly inside a guarded block, with the whitespace and comments
  // before it. False at the end of the block and for an error; then the whitespace and
  // comments before the token at hand are consumed and nothing else.
  bool quick(ScannedToken& t) {
    using namespace scanner_detail;
    const char* const begin = GetArea::next(*source_);
    const char* const end = GetArea::end(*source_);
    const char* p = begin;
    for (;;) {
      while (kTables.cls[u(*p)] == kSpace)
        ++p;
      const char* const start = p;
      if (p == end) return declined(begin, start);
      const char first = *p++;
      switch (kTables.cls[u(first)]) {
        case kDelimiter: t = {kTables.delimiter[u(first)], {start, 1}}; return accepted(begin, p);
        case kLetter: {
          while (!kTables.endsWord[u(*p)])
            ++p;
          if (p == end) return declined(begin, start);
          const std::string_view word(start, static_cast<std::size_t>(p - start));
          t = {keyword(word), word};
          return accepted(begin, p);
        }
        case kDigit:
          while (kTables.cls[u(*p)] == kDigit)
            ++p;
          if (p == end || !kTables.endsWord[u(*p)]) return declined(begin, start);
          t = {Token::ICONST, {start, static_cast<std::size_t>(p - start)}};
          return accepted(begin, p);
        case kQuote:
          while (p != end && *p != '"' && *p != '\n')
            ++p;
          if (p == end || *p != '"') return declined(begin, start);
          ++p;
          t = {Token::SCONST, {start, static_cast<std::size_t>(p - start)}};
          return accepted(begin, p);
        case kSlash: {
          if (p == end || *p != '/') return declined(begin, start);
          const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
          if (lf == nullptr) return declined(begin, start);
          p = static_cast<const char*>(lf) + 1;
          break;
        }
        default: return declined(begin, start);
      }
    }
  }
  bool accepted(const char* begin, const char* to) {
    scanner_detail::GetArea::bump(*source_, static_cast<int>(to - begin));
    return true;
  }
  // Consumes the whitespace and comments that quick() skipped, and leaves the rest to scan().
  bool declined(const char* begin, const char* to) {
    if (to != begin) scanner_detail::GetArea::bump(*source_, static_cast<int>(to - begin));
    return false;
  }
  template <bool kGuarded>
  ScannedToken scan();
  // Moves cur_ over the bytes for which `inside` holds, from block to block; what a block
  // held of the lexeme that began at `start` goes to spill_, and `start` moves to the next
  // block. False at the end of input.
  template <bool kGuarded, typename Inside>
  bool span(const char*& start, Inside inside);
  void attach();
  void empty() { mark_ = cur_ = end_ = &byte_[1]; }
  void commit() {
    if (cur_ != mark_) {
      if (single_) {
        source_->sbumpc();
      } else if (cur_ - mark_ <= INT_MAX) {
        scanner_detail::GetArea::bump(*source_, static_cast<int>(cur_ - mark_));
      } else {
        bumpLong(cur_ - mark_);
      }
    }
    mark_ = cur_;
  }
  void bumpLong(std::ptrdiff_t n);
  bool refill();
  void keep(const char* from) {
    if (from != cur_) spill_.append(from, static_cast<std::size_t>(cur_ - from));
  }
  std::string_view taken(const char* from);
  ScannedToken finish(Token::TokenType type, std::string_view lexeme) {
    commit();
    return {type, lexeme};
  }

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

  std::streambuf* source_;
  // The window [cur_, end_) is the part of the block at hand not yet scanned; [mark_, cur_)
  // is scanned but not yet consumed from source_. *end_ is always readable when the window is
  // byte_ or empty (then it points at byte_[1]), and for a guarded buffer.
  const char* mark_ = &byte_[1];
  const char* cur_ = &byte_[1];
  const char* end_ = &byte_[1];
  bool single_ = false;  // the window is byte_[0], read with sgetc: source_ has no get area
  char byte_[2] = {0, kGuard};
  Bytes spill_;
};

#endif

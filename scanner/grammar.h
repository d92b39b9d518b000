#ifndef LEXER_SCANNER_GRAMMAR_H
#define LEXER_SCANNER_GRAMMAR_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "scanner/scanner.h"
#include "token/kinds.h"
#include "token/token.h"

namespace lexer {

enum ByteClass : std::uint8_t { kOther, kSpace, kDigit, kLetter, kQuote, kSlash, kDelimiter };

struct ByteTables {
  std::array<ByteClass, 256> cls{};
  std::array<Token::TokenType, 256> delimiter{};
  std::array<bool, 256> endsWord{};  // whitespace or a delimiter

  constexpr ByteTables() {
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
    for (const Keyword& d : kDelimiters) {
      const auto c = static_cast<unsigned char>(d.text[0]);
      cls[c] = kDelimiter;
      delimiter[c] = d.type;
    }
    for (std::size_t c = 0; c < 256; ++c)
      endsWord[c] = cls[c] == kSpace || cls[c] == kDelimiter;
  }
};

inline constexpr ByteTables kBytes;

// The classes the scanning loops run over. Each is false for the byte that ends its run.
struct IsSpace {
  constexpr bool operator()(unsigned char c) const { return kBytes.cls[c] == kSpace; }
};
struct IsDigit {
  constexpr bool operator()(unsigned char c) const { return kBytes.cls[c] == kDigit; }
};
struct InWord {
  constexpr bool operator()(unsigned char c) const { return !kBytes.endsWord[c]; }
};
struct InString {
  constexpr bool operator()(unsigned char c) const { return c != '"' && c != '\n'; }
};

// The byte after every block of a guarded buffer: a delimiter, so it ends every run of
// whitespace, digits and word bytes.
inline constexpr char kGuard = ';';
static_assert(!IsSpace{}(kGuard) && !IsDigit{}(kGuard) && !InWord{}(kGuard));

// No token runs across a line feed: the line feed ends every run that a token takes, a
// string cut by it and a slash before it end with it, and a comment ends after it. So the
// scanner stands at the start of a token after every line feed, and a text cut at line
// starts can be scanned piece by piece, each piece from its own start.
static_assert(!IsDigit{}('\n') && !InWord{}('\n') && !InString{}('\n') && IsSpace{}('\n'));

inline Token::TokenType keywordOr(std::string_view word, Token::TokenType otherwise) {
  for (const Keyword& k : kKeywords) {
    // A size test first, so that the compare is a few loads of a constant size.
    if (word.size() == k.text.size() && std::memcmp(word.data(), k.text.data(), k.text.size()) == 0)
      return k.type;
  }
  return otherwise;
}

// The language. Reads one token from `c` and returns what the cursor makes of it. A cursor
// gives the bytes of the input in order, across blocks, and builds the lexeme from open() to
// the token's end; every way of scanning is this function on one cursor type or another.
template <typename Cursor>
[[gnu::always_inline]] inline typename Cursor::Result scanToken(Cursor& c) {
  for (;;) {
    c.skipWhile(IsSpace{});
    if (c.atEnd()) return c.end();
    c.open();
    const unsigned char first = c.take();
    switch (kBytes.cls[first]) {
      case kDelimiter: return c.make(kBytes.delimiter[first]);
      case kLetter: c.takeWhile(InWord{}); return c.make(keywordOr(c.lexeme(), Token::VAR));
      case kDigit:
        c.takeWhile(IsDigit{});
        if (c.atEnd() || kBytes.endsWord[c.peek()]) return c.make(Token::ICONST);
        c.take();
        return c.error(ScanError::kBadNumber);
      case kQuote:
        c.takeWhile(InString{});
        if (c.atEnd()) return c.error(ScanError::kStringCutByEnd);
        if (c.take() == '"') return c.make(Token::SCONST);
        return c.error(ScanError::kStringCutByLine);
      case kSlash:
        if (c.atEnd()) return c.error(ScanError::kSlashAtEnd);
        if (c.take() != '/') return c.error(ScanError::kSlashNotComment);
        c.skipLine();
        continue;
      case kSpace:
      case kOther: break;
    }
    return c.error(ScanError::kBadByte);
  }
}

}  // namespace lexer

#endif

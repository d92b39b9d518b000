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

// Two of these at a token start open a comment, which ends after its line's line feed.
inline constexpr char kCommentByte = '/';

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
      if (c == kCommentByte) k = kSlash;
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

// The keywords by size, each size taken by one keyword at most: a word is one 8-byte value,
// its bytes in order from the low end, compared with the keyword of its size. A size that no
// keyword has holds 0, which no word is: a word starts with a letter.
struct KeywordsBySize {
  static constexpr std::size_t kLongest = 8;
  // By size, and last for every longer word: the keyword's value, its kind, and the mask
  // that keeps the bytes of a word of that size.
  std::array<std::uint64_t, kLongest + 2> text{};
  std::array<Token::TokenType, kLongest + 2> type{};
  std::array<std::uint64_t, kLongest + 2> mask{};
  bool fit = true;

  constexpr KeywordsBySize() {
    for (std::size_t n = 0; n < mask.size(); ++n)
      mask[n] = n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
    for (const Keyword& k : kKeywords) {
      const std::size_t n = k.text.size();
      if (n == 0 || n > kLongest || text[n] != 0) {
        fit = false;
        continue;
      }
      text[n] = valueOf(k.text);
      type[n] = k.type;
    }
  }
  static constexpr std::uint64_t valueOf(std::string_view word) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < word.size(); ++i)
      v |= std::uint64_t{static_cast<unsigned char>(word[i])} << (8 * i);
    return v;
  }
};
inline constexpr KeywordsBySize kKeywordsBySize;
static_assert(kKeywordsBySize.fit, "keywords of one size, or longer than 8 bytes");

// The keyword `word` is, or `otherwise`. With kPadded, 8 bytes from the word's start may be
// read: the word is then loaded at once, and looked up without a branch on its size.
template <bool kPadded>
inline Token::TokenType keywordOr(std::string_view word, Token::TokenType otherwise) {
  constexpr std::size_t kLongest = KeywordsBySize::kLongest;
  const std::size_t n = word.size();
  std::size_t at;
  std::uint64_t v;
  if constexpr (kPadded) {
    at = n <= kLongest ? n : kLongest + 1;
    std::memcpy(&v, word.data(), sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    v &= kKeywordsBySize.mask[at];
  } else {
    if (n > kLongest) return otherwise;
    at = n;
    v = KeywordsBySize::valueOf(word);
  }
  return v == kKeywordsBySize.text[at] ? kKeywordsBySize.type[at] : otherwise;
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
    const ByteClass k = kBytes.cls[first];
    // The two commonest classes first, each on a branch of its own, which the processor
    // predicts better than the one jump through a table that a switch makes.
    if (k == kLetter) {
      c.takeWhile(InWord{});
      return c.make(keywordOr<Cursor::kPaddedLexeme>(c.lexeme(), Token::VAR));
    }
    if (k == kDelimiter) return c.make(kBytes.delimiter[first]);
    switch (k) {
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
        if (c.take() != kCommentByte) return c.error(ScanError::kSlashNotComment);
        c.skipLine();
        continue;
      case kLetter:
      case kDelimiter:  // above
      case kSpace:
      case kOther: break;
    }
    return c.error(ScanError::kBadByte);
  }
}

}  // namespace lexer

#endif

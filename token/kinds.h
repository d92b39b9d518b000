#ifndef LEXER_TOKEN_KINDS_H
#define LEXER_TOKEN_KINDS_H

#include <array>
#include <cstddef>
#include <string_view>

#include "token/token.h"

namespace lexer {

// What the rest of the program needs to know about a kind.
struct KindInfo {
  std::string_view name;  // printed name; empty for a value that is no kind
  bool showsLexeme;       // printed as name(lexeme)
  bool counted;           // counted in the token-count summary
  bool tallied;           // its lexeme is counted in the repeated-lexeme summary
  bool endsRun;           // the token loop stops at it
  std::string_view text;  // the lexeme of every token of the kind; empty where lexemes vary
};

// A switch without default: -Wswitch names a kind that was added without a row here.
constexpr KindInfo kindInfo(Token::TokenType type) {
  switch (type) {
    case Token::VAR: return {"var", true, true, true, false, {}};
    case Token::SCONST: return {"sconst", true, true, true, false, {}};
    case Token::ICONST: return {"iconst", true, true, true, false, {}};
    case Token::PLUSOP: return {"plusop", false, true, false, false, "+"};
    case Token::MINUSOP: return {"minusop", false, true, false, false, "-"};
    case Token::STAROP: return {"starop", false, true, false, false, "*"};
    case Token::EQOP: return {"eqop", false, true, false, false, "="};
    case Token::PRINTKW: return {"printkw", false, true, false, false, "print"};
    case Token::INTKW: return {"intkw", false, true, false, false, "int"};
    case Token::STRKW: return {"strkw", false, true, false, false, "string"};
    case Token::LPAREN: return {"lparen", false, true, false, false, "("};
    case Token::RPAREN: return {"rparen", false, true, false, false, ")"};
    case Token::SC: return {"sc", false, true, false, false, ";"};
    case Token::ERR: return {"err", true, false, false, true, {}};
    case Token::DONE: return {"done", false, false, false, true, {}};
  }
  return {};
}

// The kinds are the values 0 to kKindCount - 1.
constexpr std::size_t countKinds() {
  std::size_t n = 0;
  while (!kindInfo(static_cast<Token::TokenType>(n)).name.empty())
    ++n;
  return n;
}
inline constexpr std::size_t kKindCount = countKinds();

inline constexpr std::array<KindInfo, kKindCount> kKinds = [] {
  std::array<KindInfo, kKindCount> kinds{};
  for (std::size_t i = 0; i < kKindCount; ++i)
    kinds[i] = kindInfo(static_cast<Token::TokenType>(i));
  return kinds;
}();

// The length of the run of kinds from 0 for which `has` holds.
template <typename Has>
constexpr std::size_t prefixWhere(Has has) {
  std::size_t n = 0;
  while (n < kKindCount && has(kKinds[n]))
    ++n;
  return n;
}
// True if `has` holds for the kinds [from, to) and for no other kind.
template <typename Has>
constexpr bool exactly(std::size_t from, std::size_t to, Has has) {
  for (std::size_t i = 0; i < kKindCount; ++i) {
    if (has(kKinds[i]) != (i >= from && i < to)) return false;
  }
  return true;
}

// The token loop tests a kind against these bounds instead of looking the facts up.
inline constexpr std::size_t kCounted = prefixWhere([](const KindInfo& k) { return k.counted; });
inline constexpr std::size_t kTallied = prefixWhere([](const KindInfo& k) { return k.tallied; });
inline constexpr std::size_t kFirstEnding = kCounted;

static_assert(exactly(0, kCounted, [](const KindInfo& k) { return k.counted; }),
              "the counted kinds must be the values 0 to kCounted - 1");
static_assert(exactly(0, kTallied, [](const KindInfo& k) { return k.tallied; }),
              "the tallied kinds must be the values 0 to kTallied - 1");
static_assert(exactly(kFirstEnding, kKindCount, [](const KindInfo& k) { return k.endsRun; }),
              "the kinds that end the run must follow the counted kinds, and be the rest");
static_assert(kKinds[Token::ERR].endsRun && kKinds[Token::DONE].endsRun);

inline constexpr Token::TokenType kLastKind = static_cast<Token::TokenType>(kKindCount - 1);

constexpr bool isCounted(Token::TokenType t) {
  return static_cast<std::size_t>(t) < kCounted;
}
constexpr bool isTallied(Token::TokenType t) {
  return static_cast<std::size_t>(t) < kTallied;
}
constexpr bool endsRun(Token::TokenType t) {
  return static_cast<std::size_t>(t) >= kFirstEnding;
}

// The kinds with a fixed lexeme: keywords are words, delimiters single bytes.
constexpr bool isKeyword(const KindInfo& k) {
  return !k.text.empty() &&
         ((k.text[0] >= 'a' && k.text[0] <= 'z') || (k.text[0] >= 'A' && k.text[0] <= 'Z'));
}
constexpr bool isDelimiterKind(const KindInfo& k) {
  return k.text.size() == 1 && !isKeyword(k);
}

struct Keyword {
  std::string_view text;
  Token::TokenType type;
};
template <typename Has>
constexpr std::size_t countWhere(Has has) {
  std::size_t n = 0;
  for (const KindInfo& k : kKinds)
    n += has(k) ? 1 : 0;
  return n;
}
// The kinds for which `has` holds, each with its text.
template <std::size_t N, typename Has>
constexpr std::array<Keyword, N> kindsWhere(Has has) {
  std::array<Keyword, N> out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < kKindCount; ++i) {
    if (has(kKinds[i])) out[n++] = {kKinds[i].text, static_cast<Token::TokenType>(i)};
  }
  return out;
}
inline constexpr auto kKeywords = kindsWhere<countWhere(isKeyword)>(isKeyword);
inline constexpr auto kDelimiters = kindsWhere<countWhere(isDelimiterKind)>(isDelimiterKind);
static_assert(kKeywords.size() == 3 && kDelimiters.size() == 7);

// Hands the printed form of a token to `put` in pieces: "name(lexeme)" for the kinds that
// show their lexeme, "name" for the others, nothing for a value that is no kind.
template <typename Put>
void printToken(Token::TokenType type, std::string_view lexeme, Put&& put) {
  const KindInfo kind = kindInfo(type);
  if (kind.name.empty()) return;
  put(kind.name);
  if (kind.showsLexeme) {
    put(std::string_view("(", 1));
    put(lexeme);
    put(std::string_view(")", 1));
  }
}

}  // namespace lexer

#endif

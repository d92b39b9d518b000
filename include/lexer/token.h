#ifndef LEXER_TOKEN_H
#define LEXER_TOKEN_H

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

// What the library exports when it is built as a shared object; the rest stays inside it.
#if defined(__GNUC__)
#define LEXER_API __attribute__((visibility("default")))
#else
#define LEXER_API
#endif

namespace lexer {
// The interface of each incompatible version of the library in a namespace of its own, so that
// programs built against different versions can be linked into one process.
inline namespace v2 {

// One unit of input: a kind and the exact bytes that were read for it.
class LEXER_API Token {
 public:
  // Values are fixed: they are the order of the token-count summary.
  enum TokenType : std::int32_t {
    VAR = 0,
    SCONST = 1,
    ICONST = 2,
    PLUSOP = 3,
    MINUSOP = 4,
    STAROP = 5,
    EQOP = 6,
    PRINTKW = 7,
    INTKW = 8,
    STRKW = 9,
    LPAREN = 10,
    RPAREN = 11,
    SC = 12,
    ERR = 13,
    DONE = 14,
  };

  Token(TokenType type, std::string lexeme) : type_(type), lexeme_(std::move(lexeme)) {}

  TokenType getType() const { return type_; }
  // A copy: the token keeps its own text.
  std::string getLexeme() const { return lexeme_; }

 private:
  friend LEXER_API std::ostream& operator<<(std::ostream& out, const Token& token);

  TokenType type_;
  std::string lexeme_;
};

// Writes the printed form of `token` to `out` and returns `out`: "name(lexeme)" for VAR,
// SCONST, ICONST and ERR, the name alone for the other kinds, nothing for a value outside 0
// to 14. The lexeme goes out raw, without quoting or escaping. No line end is written.
LEXER_API std::ostream& operator<<(std::ostream& out, const Token& token);

// The printed name of a kind ("var", "sconst", ...); empty for a value outside 0 to 14.
LEXER_API std::string_view tokenName(Token::TokenType type);

}  // namespace v2
}  // namespace lexer

#endif

/*
 * Names and prints tokens from the table in kinds.h.
 */
#include "token/token.h"

#include "token/kinds.h"

namespace lexer {
inline namespace v2 {

std::string_view tokenName(Token::TokenType type) {
  return kindInfo(type).name;
}

std::ostream& operator<<(std::ostream& out, const Token& token) {
  printToken(token.type_, token.lexeme_, [&out](std::string_view piece) {
    // Unformatted write with a length keeps NUL bytes and ignores field width.
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  });
  return out;
}

}  // namespace v2
}  // namespace lexer

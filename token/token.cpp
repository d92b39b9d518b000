#include "token/token.h"

#include "token/kinds.h"

std::string_view tokenName(Token::TokenType type) {
  return lexer::kindInfo(type).name;
}

std::ostream& operator<<(std::ostream& out, const Token& token) {
  lexer::printToken(token.type_, token.lexeme_, [&out](std::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  });
  return out;
}

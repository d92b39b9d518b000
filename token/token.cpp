#include "token/token.h"

std::string_view tokenName(Token::TokenType type) {
  switch (type) {
    case Token::VAR: return "var";
    case Token::SCONST: return "sconst";
    case Token::ICONST: return "iconst";
    case Token::PLUSOP: return "plusop";
    case Token::MINUSOP: return "minusop";
    case Token::STAROP: return "starop";
    case Token::EQOP: return "eqop";
    case Token::PRINTKW: return "printkw";
    case Token::INTKW: return "intkw";
    case Token::STRKW: return "strkw";
    case Token::LPAREN: return "lparen";
    case Token::RPAREN: return "rparen";
    case Token::SC: return "sc";
    case Token::ERR: return "err";
    case Token::DONE: return "done";
  }
  return {};
}

std::ostream& operator<<(std::ostream& out, const Token& token) {
  printToken(token.type_, token.lexeme_, [&out](std::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  });
  return out;
}

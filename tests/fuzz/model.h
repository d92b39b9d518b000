#ifndef LEXER_TESTS_FUZZ_MODEL_H
#define LEXER_TESTS_FUZZ_MODEL_H

// What the fuzz targets hold the program to: a plain model of it, one token at a time through
// std::istream, std::map tallies and the token's stream insertion, which also checks that every
// call of getToken consumes at least one byte or returns DONE, which then repeats, and that each
// lexeme is the text just consumed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "scanner/scanner.h"
#include "token/kinds.h"

namespace fuzz {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

inline std::string model(const std::string& input, bool verbose) {
  std::istringstream in(input);
  std::ostringstream out;
  std::map<int, std::int64_t> kinds;
  std::map<std::string, std::int64_t> lexemes;
  std::streamoff consumed = 0;
  for (;;) {
    const Token t = getToken(in);
    const std::streamoff now = in.rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    const std::string lexeme = t.getLexeme();
    if (t.getType() == Token::DONE) {
      check(now == static_cast<std::streamoff>(input.size()), "DONE before the end");
      check(getToken(in).getType() == Token::DONE, "DONE does not repeat");
      break;
    }
    check(now > consumed, "a token consumed nothing");
    check(static_cast<std::streamoff>(lexeme.size()) <= now - consumed,
          "lexeme longer than what was consumed");
    check(input.compare(static_cast<std::size_t>(now) - lexeme.size(), lexeme.size(), lexeme) == 0,
          "lexeme is not the text just consumed");
    consumed = now;
    if (t.getType() == Token::ERR) {
      out << t << '\n';
      return out.str();
    }
    if (verbose) out << t << '\n';
    ++kinds[t.getType()];
    if (lexer::isTallied(t.getType())) ++lexemes[lexeme];
  }
  if (!kinds.empty()) {
    out << "Token counts:\n";
    for (const auto& [kind, n] : kinds) {
      out << tokenName(static_cast<Token::TokenType>(kind)) << ':' << n << '\n';
    }
  }
  bool heading = false;
  for (const auto& [text, n] : lexemes) {
    if (n < 2) continue;
    if (!heading) out << "Lexemes that appear more than once:\n";
    heading = true;
    out << text << " (" << n << " times)\n";
  }
  return out.str();
}

}  // namespace fuzz

#endif

// Prints the tokens of standard input, one a line, up to the end or the first error.
#include <iostream>

#include "scanner/scanner.h"
#include "token/token.h"

int main() {
  for (;;) {
    const Token t = getToken(std::cin);
    std::cout << t << '\n';
    if (t.getType() == Token::DONE || t.getType() == Token::ERR) return 0;
  }
}

#ifndef LEXER_TOKEN_TOKEN_H
#define LEXER_TOKEN_TOKEN_H

// The token under the names that the program's own code uses, at global scope.
#include <lexer/token.h>

using lexer::Token;
using lexer::tokenName;

#endif

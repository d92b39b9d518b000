#ifndef LEXER_SCANNER_SCANNER_H
#define LEXER_SCANNER_SCANNER_H

// The scanner under the names that the program's own code uses, at global scope.
#include <lexer/scanner.h>

#include "token/token.h"

using lexer::getToken;
using lexer::isDelimiter;

#endif

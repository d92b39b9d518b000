/*
 * Hands the arguments to the lexer and exits with its status.
 */
#include "app/lexer.h"

int main(int argc, char** argv) {
  return runLexer(argc, argv);
}

#ifndef LEXER_APP_LEXER_H
#define LEXER_APP_LEXER_H

// The whole program: chooses the input from the arguments (the first that opens as a file and
// is not a directory, else standard input), lists every token if an argument is "-v", stops
// at the first lexical error with its error line, and otherwise prints both summaries.
// Returns the exit status: 0, or 1 after a read or write failure, which it reports on
// standard error.
int runLexer(int argc, char** argv);

#endif

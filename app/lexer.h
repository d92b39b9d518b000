#ifndef LEXER_APP_LEXER_H
#define LEXER_APP_LEXER_H

// The whole program: chooses the input from the arguments (the first that opens as a file and
// is not a directory, else standard input), lists every token if an argument is "-v", stops
// at the first lexical error with its error line, and otherwise prints both summaries.
// Returns the exit status: 0, or 1 after a read or write failure, which it reports on
// standard error.
int runLexer(int argc, char** argv);

class FdInBuf;
class FdOutBuf;

// The token loop and the summaries, on buffers the caller made: reads `in` to its end or
// to its first lexical error, lists every token into `out` if `verbose`, writes the error
// line or the summaries. Stops early, leaving the failure in in.error() or out.error(), if
// a read or a write fails; then an unfinished token and the summaries are not written.
// Does not flush `out`.
void lexStream(FdInBuf& in, FdOutBuf& out, bool verbose);

#endif

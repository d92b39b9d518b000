#ifndef LEXER_APP_LEXER_H
#define LEXER_APP_LEXER_H

// The whole program: chooses the input from the arguments (the first that opens as a file and
// is not a directory, else standard input), lists every token if an argument is "-v", stops
// at the first lexical error with its error line, and otherwise prints both summaries.
// Returns the exit status: 0, or 1 after a read or write failure or when memory runs out,
// which it reports on standard error.
int runLexer(int argc, char** argv);

class FdInBuf;
class FdOutBuf;

// The token loop and the summaries, on buffers the caller made: reads `in` to its end or
// to its first lexical error, lists every token into `out` if `verbose`, writes the error
// line or the summaries. Stops early if a write fails, leaving the failure in out.error().
// After a failed read, left in in.error(), it writes nothing more: the tokens listed are the
// whole ones read before it, and no summary follows. Does not flush `out`.
void lexStream(FdInBuf& in, FdOutBuf& out, bool verbose);

#endif

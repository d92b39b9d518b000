#ifndef LEXER_APP_LEXER_H
#define LEXER_APP_LEXER_H

#include "app/output.h"
#include "app/token_loop.h"
#include "app/tuning.h"
#include "scanner/block.h"

// The whole program: chooses the input from the arguments (the first that opens as a file and
// is not a directory, else standard input), lists every token if an argument is "-v", stops
// at the first lexical error with its error line, and otherwise prints both summaries.
// Returns the exit status: 0, or 1 after a read or write failure, when memory runs out, or
// when a file read again no longer holds what was written from it, which it reports on
// standard error.
int runLexer(int argc, char** argv);

// How lexing an input went: the end, and for a failed read its errno.
struct Outcome {
  ScanEnd end;
  int readError;
};

// The token loop and the summaries on `in`: reads it to its end or its first lexical error,
// lists every token into `out` in kListing mode, writes the error line or the summaries.
// Does not flush `out`. kInputChanged if `out` was rewound and the token loop made less than
// had been written before.
ScanEnd lexBuffer(lexer::GuardedBuf& in, OutBuf& out, Mode mode, const Tuning& tuning);

// lexBuffer() on the descriptor `fd` from its offset: on every core if it is a regular file
// with tuning.everyCoreFrom bytes or more to read, else as a stream, through blocks that are
// read when the scanner needs them, `out` flushed before each; a run on every core that asks
// to is made again as a stream. A seekable input is left just past the last byte the scan
// consumed: at the end of the input, or of the error token.
Outcome lexInput(int fd, OutBuf& out, Mode mode, const Tuning& tuning);

#endif

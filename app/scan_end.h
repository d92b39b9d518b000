#ifndef LEXER_APP_SCAN_END_H
#define LEXER_APP_SCAN_END_H

// Whether every token is listed, or only counted.
enum class Mode { kCounts, kListing };

// How a scan ended, on every path.
enum class ScanEnd {
  kInputEnded,    // at the end of the input
  kLexicalError,  // at an error token, which was written
  kReadFailed,    // at a read that failed: what was written is the whole tokens before it
  kWriteFailed,   // the output failed
  kMemory,        // memory ran out
  kInputChanged,  // read again, the input no longer held what had been written from it
};

#endif

#ifndef LEXER_APP_EVERY_CORE_H
#define LEXER_APP_EVERY_CORE_H

#include <cstdint>

#include "app/scan_end.h"
#include "app/tuning.h"

class OutBuf;

// How a run on every core ended: done, or to be made again on one thread.
struct EveryCoreOutcome {
  enum class Next {
    kDone,    // the output is whole: `end` says how it ended
    kResume,  // read the input again on one thread from where the run started, up to `limit`
              // bytes of it, the output rewound (OutBuf::rewind)
  };
  Next next;
  ScanEnd end;             // once done
  int readError;           // once done: the errno of a failed read, or 0
  std::uint64_t consumed;  // once done: just past the last byte consumed, in file order
  std::uint64_t limit;     // to resume: the bytes to read, kToTheEnd for all

  static EveryCoreOutcome done(ScanEnd end, int readError, std::uint64_t consumed) {
    return {Next::kDone, end, readError, consumed, 0};
  }
  static EveryCoreOutcome resume(std::uint64_t limit) {
    return {Next::kResume, ScanEnd::kInputEnded, 0, 0, limit};
  }
};

// The token loop and the summaries on the regular file `fd` from offset `from`, on up to
// `threads` threads (fewer where the address space has no room for them), without moving the
// file's offset. Writes into `out` exactly what the streaming token loop would: the listing in
// file order, the first error in file order, or the summaries. The file is cut into ranges of
// about tuning.rangeSize bytes at line starts, which, as no token runs across a line feed, can
// be scanned apart; each is scanned by whichever thread is free, with counts and a lexeme
// tally of its own.
// - After a failed read it writes the whole tokens before it and nothing more.
// - A read that finds the file's end sooner than planned ends the input there.
// - Where no second thread can start, or memory runs out, or the input ends sooner than
//   planned after later ranges were scanned, it asks to resume on one thread. What it has
//   written by then is what that run writes first.
EveryCoreOutcome lexOnEveryCore(int fd, std::uint64_t from, OutBuf& out, Mode mode,
                                const Tuning& tuning, unsigned threads);

#endif

#ifndef LEXER_APP_PARALLEL_H
#define LEXER_APP_PARALLEL_H

#include <cstdint>

#include "app/token_loop.h"
#include "app/tuning.h"

class OutBuf;

struct EveryCoreResult {
  bool ran;            // false: no thread beside the caller's could start, or had room to;
                       // nothing was read
  ScanEnd end;         // how the scan in file order ended
  int readError;       // the errno of a failed read, or 0
  std::uint64_t read;  // the offset just past the last range that the output comes from
};

// The token loop and the summaries on the regular file `fd` from offset `from`, on up to
// `threads` threads (fewer where the address space has no room for them), without moving
// the file's offset. Writes into `out` exactly what the streaming token loop would: the
// listing in file order, the first error in file order, or the summaries. The file is cut
// into ranges of about tuning.rangeSize bytes at line starts, which, as no token runs across
// a line feed, can be scanned apart; each is scanned by whichever thread is free, with
// counts and a lexeme tally of its own. After a failed read it writes the whole tokens
// before it and nothing more. When memory runs out it ends as kMemory, and has written
// nothing of the range where it did.
EveryCoreResult lexOnEveryCore(int fd, std::uint64_t from, OutBuf& out, Mode mode,
                               const Tuning& tuning, unsigned threads);

#endif

#ifndef LEXER_APP_PARALLEL_H
#define LEXER_APP_PARALLEL_H

#include <cstddef>
#include <cstdint>

class FdOutBuf;

struct ParallelOptions {
  std::size_t rangeSize = std::size_t{1} << 19;
  unsigned threads = 1;
};

struct ParallelResult {
  bool ran;       // false: no thread could be started, and nothing was read or written
  int readError;  // the errno of a failed read, or 0
};

// The token loop and the summaries on a regular file, with `options.threads` threads. No
// token runs across a line feed, so the file is cut into ranges of about rangeSize bytes that
// start after a line feed, each scanned on its own by whichever thread is free, with its own
// counts and tally. Writes into `out` exactly what the streaming token loop would: the listing
// in file order, the first error in file order, or the summaries. After a failed read it writes
// the whole tokens before it and nothing more. Throws std::bad_alloc when memory runs out.
ParallelResult lexFileInParallel(int fd, std::uint64_t size, FdOutBuf& out, bool verbose,
                                 const ParallelOptions& options);

#endif

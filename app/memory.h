#ifndef LEXER_APP_MEMORY_H
#define LEXER_APP_MEMORY_H

#include <cstddef>
#include <cstdint>

#include "app/scan_end.h"
#include "app/tuning.h"

// The address space that a run on `threads` threads takes at most besides what one thread
// takes, as far as it is known before the run: the threads' stacks and that of the thread the
// run is made on, their blocks and masks, their tallies up to their shares of the lexemes
// they may hold, the listings, and the spare.
std::uint64_t everyCoreAddressSpace(unsigned threads, Mode mode, const Tuning& tuning);

// Whether `bytes` of address space can be had now: mapped, untouched, and unmapped at once.
bool addressSpaceLeft(std::uint64_t bytes);

// Whether the process's address space is limited (RLIMIT_AS).
bool addressSpaceLimited();

// The arena size from which the stream's lexeme tally takes huge pages: tuning.tallyHugeFrom, or
// never where the address space is limited. A huge page is aligned memory apart from the heap,
// which reserves more than it holds and cannot use the room that the heap keeps free, as after a
// run on every core that resumes on one thread: where a limit is near, the heap does better.
std::size_t tallyHugeFrom(const Tuning& tuning);

// The allocator's settings for a run on every core of `threads` threads: a heap for each thread
// where the address space is not limited, one for all of them where it is, grown many megabytes
// at a time, blocks kept on them. They stay once the run is done: the process ends soon after,
// and a heap given back then would only cost time.
class EveryCoreHeap {
 public:
  explicit EveryCoreHeap(unsigned threads);

  // The settings of a run on one thread again, and the heap's free memory given back, so that a
  // run on one thread that follows needs no more memory than one alone. Whatever the threads
  // that freed memory kept of it for themselves is the heap's again once they have ended.
  static void forOneThread();
};

#endif

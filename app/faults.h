#ifndef LEXER_APP_FAULTS_H
#define LEXER_APP_FAULTS_H

#include <cstdint>
#include <limits>
#include <string_view>

// Failures that tests bring about where no input could: a thread that cannot start, memory
// that runs out in the merge of the tallies or in the summaries. The code that can meet them
// asks faults().
struct Faults {
  enum class Kind { kNone, kMemory, kSystem };
  // The start of the n-th thread of a pool (from 1), or of the thread that a run on every core
  // is made on (0), fails as memory exhaustion does, or as a system limit does.
  unsigned thread = 0;
  Kind threadWith = Kind::kNone;
  // Memory runs out in the merge of the tallies on every core.
  bool merge = false;
  // Memory runs out as the summaries made on a pool take theirs, after some of it was taken.
  bool summaries = false;
  // The reads of ranges on every core find the file's end at this offset, as if it had been
  // cut short there after the ranges were planned: a read that would run past it stops there,
  // and reads from there on return 0.
  std::uint64_t cutAt = std::numeric_limits<std::uint64_t>::max();
  // The same, except that only a read from this very offset returns 0, as a read may that
  // ends early; reads from further on return the file's bytes.
  std::uint64_t shortAt = std::numeric_limits<std::uint64_t>::max();
};

// The faults of this process: none, unless set.
const Faults& faults();
void setFaults(const Faults& faults);

// Applies "thread=N:memory", "thread=N:system", "merge=memory", "summaries=memory", "cut=N" and
// "short=N", separated by commas, to `faults`. False, with `faults` unchanged, if the text is not
// such a list.
bool applyFaults(std::string_view settings, Faults& faults);

#endif

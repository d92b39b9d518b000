#ifndef LEXER_APP_TUNING_H
#define LEXER_APP_TUNING_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// The threads of a pool.
struct PoolTuning {
  // Each thread's stack.
  std::size_t stackSize = std::size_t{1} << 18;
};

// Every size and threshold that decides how input is read and scanned, in one place. Tests
// set them small, so that each regime is reached with inputs of a few kilobytes.
struct Tuning {
  // Blocks that the input is read in, on every path.
  std::size_t blockSize = std::size_t{1} << 18;
  // The output buffer.
  std::size_t outputSize = std::size_t{1} << 18;
  // Where standard output is a pipe that holds less, it is grown to hold this many bytes, so
  // that large output waits for its reader less often; 0 leaves it as it is.
  std::size_t pipeSize = std::size_t{1} << 20;
  // A regular file with this many bytes or more left to read is read on every core.
  std::uint64_t everyCoreFrom = std::uint64_t{4} << 20;
  // The size of a range, up to the next line start.
  std::uint64_t rangeSize = std::uint64_t{1} << 19;
  // The last ranges, this many for each thread, shrink toward the end by halves down to
  // tailFloor bytes, so that the threads' last ranges end close together.
  unsigned tailPerThread = 2;
  std::uint64_t tailFloor = std::uint64_t{1} << 15;
  // The listings held while the ranges before them are written, all together. A range whose
  // listing would pass its share writes it out in order as it is made.
  std::size_t listingBudget = std::size_t{32} << 20;
  // A range's listing is offered to the output every this many bytes: written at once while
  // the range holds the turn, held otherwise, up to its share: enough to be worth a write.
  std::size_t listingChunk = std::size_t{1} << 18;
  // In counts mode, where a range writes nothing unless it ends the run, how many ranges may
  // be scanned from the first one not yet finished on (with listings: the threads and two):
  // enough that no thread waits for a slow range.
  std::size_t countsWindow = 64;
  // The lexemes that the threads' own tallies hold, all of them together: a thread's tally
  // moves into the shared one once it holds more than its share (localShare), so that their
  // memory does not grow with the threads.
  std::size_t localLexemes = 180000;
  // The slots that the lexeme tally of the stream starts with (a power of two): enough for
  // most programs never to grow it, and few enough (128 KiB) that the slots their lexemes
  // take stay in the caches and the processor's page translations.
  std::size_t tallySlots = std::size_t{1} << 14;
  // The bytes of its arena from which the lexeme tally of the stream grows in huge pages.
  std::size_t tallyHugeFrom = std::size_t{4} << 20;
  // The lexemes from which a token loop adds lexemes to its tally through the look-ahead
  // rather than at once: below, the tally stays in the cache (useLookAheadFrom).
  std::size_t lookAheadFrom = 2048;
  // The fewest slots that a thread's own lexeme tally starts with (a power of two): more where
  // its share would make it grow (localTableSlots).
  std::size_t localSlots = std::size_t{1} << 14;
  // The shards of the tally that the threads share: few enough that a thread's drain moves
  // long runs into each, whose cache misses overlap; enough that threads seldom wait for one.
  unsigned shards = 16;
  // The repeated-lexeme summary is cut into pieces of about this many lines.
  std::size_t summaryPiece = std::size_t{1} << 12;
  // Threads for every core: 0 for as many as the CPUs the process may use.
  unsigned threads = 0;
  // The address space that a run on every core must find free before it starts, besides its
  // threads' stacks, blocks, masks and tallies and its listings: room for the heap to grow
  // (it grows 16 MiB at a time while the threads run) and for the tallies. Where there is
  // less, fewer threads are taken, or one, which needs far less. checkAddressSpace = false
  // starts the run without looking, so that tests reach the run that runs short after it
  // has started.
  std::uint64_t spareAddressSpace = std::uint64_t{32} << 20;
  bool checkAddressSpace = true;
  // The threads of a run on every core.
  PoolTuning pool;
  // Scan with the byte loops even where the processor has the vector unit that the vector
  // scan needs. The scan is chosen for the whole process: tuningOfThisRun() applies this.
  bool scalarScan = false;
  // The chunks of 64 bytes that the vector scan classifies first in a block, and where comment
  // lines have passed over the chunks before; each stretch that follows takes twice as many.
  std::size_t firstStretch = 8;

  // The lexemes that the tally of each of `workers` threads may hold before it moves them.
  std::size_t localShare(unsigned workers) const {
    return localLexemes / (workers > 0 ? workers : 1);
  }
  // The slots that the tally of each of `workers` threads starts with: enough that it never grows
  // while it holds its share.
  std::size_t localTableSlots(unsigned workers) const {
    std::size_t slots = localSlots;
    while ((localShare(workers) + 1) * 4 > slots * 3)
      slots *= 2;
    return slots;
  }
};

// Applies settings "name=value,name=value" to `tuning`: block, output, pipe, from, range, tail,
// floor, listing, chunk, window, local, tally-slots, huge, ahead, slots, shards, piece, threads,
// stack, spare, stretch (numbers of bytes, ranges, lexemes, lines, threads or chunks), scalar=1 or
// scalar=0, check=1 or check=0. False, with `tuning` unchanged, if the text is not such a list.
bool applyTuning(std::string_view settings, Tuning& tuning);

// The tuning of this run: the defaults, with the test-only variable LEXER_TUNING applied. Turns
// the vector scan off for the process if it says scalar=1, sets its first stretch, and sets the
// faults of the test-only variable LEXER_FAULTS (see faults.h).
Tuning tuningOfThisRun();

#endif

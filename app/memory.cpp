#include "app/memory.h"

#include <algorithm>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include "app/numeral_tally.h"
#include "app/pool.h"
#include "app/tally.h"
#include "scanner/block.h"

std::uint64_t everyCoreAddressSpace(unsigned threads, Mode mode, const Tuning& t) {
  constexpr std::uint64_t kPerLexeme = 64;  // an entry, its slot, its place in a drain
  const std::uint64_t thread =
      Pool::stackFootprint(t.pool) + lexer::GuardedBuf::footprint(t.blockSize) +
      t.localTableSlots(threads) * sizeof(std::uint64_t) + NumeralTally::footprint();
  // One more stack: the run is made on a thread of its own.
  return threads * thread + t.localLexemes * kPerLexeme + Pool::stackFootprint(t.pool) +
         (mode == Mode::kListing ? t.listingBudget : 0) + t.spareAddressSpace;
}

bool addressSpaceLeft(std::uint64_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, bytes);
  return true;
}

namespace {

// The allocator's own defaults. Setting any of them turns its adaptive mmap threshold off for
// good; the default fixed threshold maps each large block apart, which a later run on one
// thread can give back whole.
constexpr int kDefaultPad = 128 << 10;
constexpr int kDefaultThreshold = 128 << 10;
constexpr int kDefaultTrim = 128 << 10;

}  // namespace

bool addressSpaceLimited() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
}

std::size_t tallyHugeFrom(const Tuning& tuning) {
  return addressSpaceLimited() ? LexemeTally::kNoHugePages : tuning.tallyHugeFrom;
}

EveryCoreHeap::EveryCoreHeap(unsigned threads) {
  // A heap for each thread keeps its memory apart from the others': a run on 15 threads took
  // 8% less CPU time so. But each heap reserves 64 MiB of address space, which it keeps, and
  // which a run on one thread that follows under a limit on the address space may need:
  // there, every thread shares one. That heap grows 16 MiB at a time: each growth stops every
  // thread that faults in a page meanwhile. Blocks stay on the heaps: unmapping memory while
  // other threads run stops them all to flush their address translations. Large lexemes are
  // still mapped, so that they grow by remapping.
  const bool unlimited = !addressSpaceLimited();
  // The threads' and the one the program started on.
  mallopt(M_ARENA_MAX, unlimited ? static_cast<int>(std::min(threads, 1024u)) + 1 : 1);
  mallopt(M_TOP_PAD, 1 << 24);
  mallopt(M_MMAP_THRESHOLD, 1 << 22);
  mallopt(M_TRIM_THRESHOLD, 1 << 25);
}

void EveryCoreHeap::forOneThread() {
  mallopt(M_TOP_PAD, kDefaultPad);
  mallopt(M_MMAP_THRESHOLD, kDefaultThreshold);
  mallopt(M_TRIM_THRESHOLD, kDefaultTrim);
  malloc_trim(0);
}

#include "app/every_core.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <unistd.h>

#include "app/faults.h"
#include "app/in_order.h"
#include "app/io.h"
#include "app/memory.h"
#include "app/output.h"
#include "app/pool.h"
#include "app/range_plan.h"
#include "app/summary.h"
#include "app/tally.h"
#include "app/token_loop.h"

namespace {

// The threads' lexeme tallies brought together: each thread's drains into the shared shards
// whenever it is large, and what is left at the end is gathered by shard, then added shard by
// shard on the pool.
class TallyMerge {
 public:
  explicit TallyMerge(unsigned shards) : shared_(std::max(shards, 1u)) {}

  // A thread's tally moves to the shared one once it holds more than `at` lexemes.
  struct Drain {
    static constexpr bool kBounded = true;
    bool full(const LexemeTally& t) const { return t.size() > at; }
    void drain(LexemeTally& t) { shared.drain(t, scratch); }
    SharedTally& shared;
    LexemeTally::Gathered& scratch;
    std::size_t at;
  };
  Drain drainOf(LexemeTally::Gathered& scratch, std::size_t at) { return {shared_, scratch, at}; }

  // What is left in a thread's tally, put by shard into its scratch. Throws std::bad_alloc.
  void gather(LexemeTally& local, LexemeTally::Gathered& scratch) {
    shared_.gather(local, scratch);
  }

  // Adds what each scratch gathered, each shard by one thread of the pool and without locks,
  // and takes the repeated lexemes of each shard while it is at hand. False if memory ran out.
  bool merge(Pool& pool, const std::vector<const LexemeTally::Gathered*>& gathered,
             std::vector<std::vector<Repeated>>& repeated) {
    const unsigned shards = shared_.shards();
    try {
      if (faults().merge) throw std::bad_alloc();
      repeated.resize(shards);
    } catch (const std::bad_alloc&) {
      return false;
    }
    std::atomic<unsigned> next{0};
    std::atomic<bool> failed{false};
    pool.run([&](unsigned) {
      try {
        for (unsigned shard; (shard = next++) < shards;) {
          for (const LexemeTally::Gathered* s : gathered)
            shared_.addGathered(shard, *s);
          repeated[shard] = repeatedLexemes(shared_.shard(shard));
        }
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    });
    return !failed;
  }

 private:
  SharedTally shared_;
};

// A run on every core: the ranges scanned on the pool and written in order, the tallies
// merged, the summaries written.
class Run {
 public:
  Run(int fd, std::uint64_t from, std::uint64_t size, OutBuf& out, Mode mode, const Tuning& tuning,
      Pool& pool)
      : fd_(fd),
        from_(from),
        fileEnd_(from + size),
        out_(out),
        mode_(mode),
        tuning_(tuning),
        pool_(pool),
        plan_(from, size, tuning, pool.capacity()),
        writer_(out, plan_.count(), slotsFor(pool, mode, tuning),
                std::max<std::size_t>(tuning.listingBudget / slotsFor(pool, mode, tuning), 1),
                tuning.listingChunk, mode == Mode::kListing, from),
        merge_(tuning.shards),
        workers_(pool.capacity()) {}

  EveryCoreOutcome run() {
    pool_.run([this](unsigned index) { work(index); });
    // The blocks go back to the heap, already paged in, for the merge to take: pages new to
    // the process would each stop the threads that fault one in meanwhile.
    for (const std::unique_ptr<Worker>& w : workers_) {
      if (w != nullptr) w->in.reset();
    }
    const InOrderWriter::Result r = writer_.result();
    std::vector<std::vector<Repeated>> repeated;
    const bool summaries = r.complete && r.end == ScanEnd::kInputEnded && out_.error() == 0 &&
                           !(r.cut && r.takenPastEnd);
    bool merged = summaries && !gatherFailed_ && merge(repeated);
    TokenCounts counts{};
    std::vector<NumeralTally> numerals;
    std::vector<const NumeralTally*> numeralsOf;
    try {
      numerals.reserve(workers_.size());
      numeralsOf.reserve(workers_.size());
    } catch (const std::bad_alloc&) {
      merged = false;
    }
    // The threads' lexeme tallies go back to the heap, already paged in, for the summaries to
    // use; their numerals are summed there.
    for (const std::unique_ptr<Worker>& w : workers_) {
      if (w == nullptr) continue;
      for (std::size_t kind = 0; kind < counts.size(); ++kind)
        counts[kind] += w->tallies.tokenTypesFrequency[kind];
      if (merged) numerals.push_back(std::move(w->tallies.numerals));
    }
    workers_.clear();
    for (const NumeralTally& n : numerals)
      numeralsOf.push_back(&n);
    const ScanEnd end =
        merged ? writeSummaries(counts, repeated, numeralsOf, out_, tuning_.summaryPiece, &pool_)
               : r.end;
    return outcomeOf(r, summaries, merged, end);
  }

 private:
  struct Worker {
    Worker(int fd, std::uint64_t fileEnd, const Tuning& t, unsigned threads)
        : in(std::make_unique<RangeInBuf>(fd, t.blockSize, fileEnd)),
          tallies(LexemeTally(LexemeTally::kLongFrom, t.localTableSlots(threads))) {}
    std::unique_ptr<RangeInBuf> in;
    Tallies tallies;
    LexemeTally::Gathered scratch;
  };

  // Enough ranges ahead that no thread waits for a slow one to be written, few enough that
  // the listings held stay within the budget.
  static std::size_t slotsFor(const Pool& pool, Mode mode, const Tuning& tuning) {
    return std::max<std::size_t>(pool.capacity() + 2,
                                 mode == Mode::kCounts ? tuning.countsWindow : 0);
  }

  // How the run ended, from how its ranges went (`r`), whether the summaries were due, and
  // whether the tallies merged: done, or to be made again on one thread.
  EveryCoreOutcome outcomeOf(const InOrderWriter::Result& r, bool summariesDue, bool merged,
                             ScanEnd end) const {
    // Short of memory, on one thread the whole input may still fit.
    if (!r.complete || end == ScanEnd::kMemory || (summariesDue && !merged)) {
      return EveryCoreOutcome::resume(kToTheEnd);
    }
    // Cut short: the ranges taken after the cut were counted, and the input ends before them.
    if (r.end == ScanEnd::kInputEnded && r.cut && r.takenPastEnd) {
      return EveryCoreOutcome::resume(r.consumed - from_);
    }
    return EveryCoreOutcome::done(end, r.readError, r.consumed);
  }

  void work(unsigned index) {
    Worker* w;
    try {
      workers_[index] = std::make_unique<Worker>(fd_, fileEnd_, tuning_, pool_.capacity());
      w = workers_[index].get();
    } catch (const std::bad_alloc&) {
      writer_.stopShort();
      return;
    }
    while (const std::optional<std::uint64_t> k = writer_.take()) {
      plan_.start(*w->in, *k);
      const ScanEnd end =
          scanTokens(mode_, *w->in, writer_.listing(*k), w->tallies,
                     merge_.drainOf(w->scratch, tuning_.localShare(pool_.capacity())));
      if (end == ScanEnd::kMemory) {
        writer_.stopShort();
        break;
      }
      const RangeInBuf& in = *w->in;
      writer_.finish(*k,
                     {end, in.error(), in.started(), in.started() ? in.consumed() : 0, in.cut()});
    }
    // What is left is added once every thread is done, each shard by one thread.
    try {
      merge_.gather(w->tallies.lexemesFrequency, w->scratch);
    } catch (const std::bad_alloc&) {
      gatherFailed_ = true;
    }
  }

  bool merge(std::vector<std::vector<Repeated>>& repeated) {
    std::vector<const LexemeTally::Gathered*> gathered;
    try {
      for (const std::unique_ptr<Worker>& w : workers_) {
        if (w != nullptr) gathered.push_back(&w->scratch);
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    return merge_.merge(pool_, gathered, repeated);
  }

  const int fd_;
  const std::uint64_t from_;
  const std::uint64_t fileEnd_;
  OutBuf& out_;
  const Mode mode_;
  const Tuning& tuning_;
  Pool& pool_;
  const RangePlan plan_;
  InOrderWriter writer_;
  TallyMerge merge_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<bool> gatherFailed_{false};
};

}  // namespace

EveryCoreOutcome lexOnEveryCore(int fd, std::uint64_t from, OutBuf& out, Mode mode,
                                const Tuning& tuning, unsigned threads) {
  const EveryCoreOutcome oneThread = EveryCoreOutcome::resume(kToTheEnd);
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0 || static_cast<std::uint64_t>(end) < from) return oneThread;
  ::lseek(fd, static_cast<off_t>(from), SEEK_SET);
  const std::uint64_t size = static_cast<std::uint64_t>(end) - from;
  // Short of address space, fewer threads, or one, which needs far less.
  while (tuning.checkAddressSpace && threads > 1 &&
         !addressSpaceLeft(everyCoreAddressSpace(threads, mode, tuning)))
    threads /= 2;
  if (threads < 2) return oneThread;
  const EveryCoreHeap heap(threads);
  try {
    Pool pool(threads, tuning.pool);
    Run run(fd, from, size, out, mode, tuning, pool);
    return run.run();
  } catch (const std::bad_alloc&) {
    return oneThread;
  }
}

#include "app/parallel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "app/io.h"
#include "app/output.h"
#include "app/pool.h"
#include "app/summary.h"
#include "app/tally.h"
#include "scanner/block.h"

namespace {

struct Range {
  std::uint64_t from;
  std::uint64_t to;  // kToTheEnd for the last
};

// Cuts a file into ranges at line starts, one after the other. Each bound is looked for once:
// the first line start at or after a range's nominal end ends it and starts the next. A line
// longer than a range stays whole in one range. The last range runs to the end of the file,
// whatever its size by then.
class RangePlan {
 public:
  // Reads of up to `look` bytes look for a line start.
  RangePlan(int fd, std::uint64_t from, std::uint64_t size, std::uint64_t rangeSize,
            std::size_t look)
      : fd_(fd),
        at_(from),
        end_(from + size),
        rangeSize_(rangeSize),
        look_(lookFor(look)),
        buf_(std::make_unique<char[]>(look_)) {}

  // The bytes the reads that look for a line start take, asked for up to `look`.
  static std::size_t lookFor(std::size_t look) { return std::max(look, kFirstLook); }

  bool done() const { return done_; }

  // The next range; only while !done().
  Range next() {
    const std::uint64_t from = at_;
    const std::uint64_t to =
        end_ - from <= rangeSize_ ? kToTheEnd : lineStartFrom(from + rangeSize_);
    done_ = to == kToTheEnd;
    at_ = to;
    return {from, to};
  }

 private:
  // The first line start at or after `at`, which is not the file's first byte; kToTheEnd if
  // the file ends first. A read that fails says nothing: the range then runs to the end, and
  // its scan meets the failure. Most line starts are a few bytes on: the reads start small,
  // and double while no line ends, so that a line of many megabytes takes few of them.
  std::uint64_t lineStartFrom(std::uint64_t at) {
    char* const buf = buf_.get();
    std::size_t want = kFirstLook;
    for (std::uint64_t pos = at - 1;; want = std::min(want * 2, look_)) {
      const ssize_t n =
          retryInterrupted([&] { return ::pread(fd_, buf, want, static_cast<off_t>(pos)); });
      if (n <= 0) return kToTheEnd;
      const void* lf = std::memchr(buf, '\n', static_cast<std::size_t>(n));
      if (lf != nullptr)
        return pos + static_cast<std::uint64_t>(static_cast<const char*>(lf) - buf) + 1;
      pos += static_cast<std::uint64_t>(n);
    }
  }

  static constexpr std::size_t kFirstLook = 4096;

  int fd_;
  std::uint64_t at_;
  std::uint64_t end_;  // the offset just past the last byte, as the file was planned
  std::uint64_t rangeSize_;
  std::size_t look_;
  std::unique_ptr<char[]> buf_;
  bool done_ = false;
};

// A run on every core: plan the ranges, scan them on the pool, write them in order, merge the
// tallies, write the summaries.
class Run {
 public:
  Run(int fd, std::uint64_t from, std::uint64_t size, OutBuf& out, Mode mode, const Tuning& tuning,
      Pool& pool)
      : fd_(fd),
        out_(out),
        mode_(mode),
        tuning_(tuning),
        pool_(pool),
        shared_(std::max(tuning.shards, 1u)),
        plan_(fd, from, size, std::max<std::uint64_t>(tuning.rangeSize, 1), tuning.blockSize),
        read_(from) {
    // Enough ranges ahead that no thread waits for a slow one to be written, few enough that
    // the listings held stay within the budget.
    const std::size_t slots =
        std::max<std::size_t>(pool.size() + 2, mode == Mode::kCounts ? tuning.countsWindow : 0);
    const std::size_t share = std::max<std::size_t>(tuning.listingBudget / slots, 1);
    for (std::size_t i = 0; i < slots; ++i) {
      slots_.push_back(std::make_unique<Slot>(*this, share));
      // At its full share at once: a listing that grew by steps would take fresh pages, each
      // a fault, at every step, and most while every thread starts at once.
      if (mode == Mode::kListing) slots_.back()->listing.reserve(share);
    }
    workers_.resize(pool.size());
  }

  EveryCoreResult run() {
    pool_.run([this](unsigned index) { work(index); });
    // The blocks go back to the heap, already paged in, for the merge to take: pages new to
    // the process would each stop the threads that fault one in meanwhile.
    for (const std::unique_ptr<Worker>& w : workers_) {
      if (w != nullptr) w->in.reset();
    }
    const bool whole = finished_ && end_ == ScanEnd::kInputEnded && !memoryFailed_;
    std::vector<std::vector<Repeated>> repeated;
    if (whole && out_.error() == 0 && !merge(repeated)) memoryFailed_ = true;
    // The threads' tallies go back to the heap, already paged in, for the summaries to use.
    for (const std::unique_ptr<Worker>& w : workers_) {
      if (w == nullptr) continue;
      for (std::size_t kind = 0; kind < counts_.size(); ++kind)
        counts_[kind] += w->tallies.tokenTypesFrequency[kind];
    }
    workers_.clear();
    ScanEnd end = finished_ ? end_ : ScanEnd::kMemory;
    if (memoryFailed_) end = ScanEnd::kMemory;
    if (end == ScanEnd::kInputEnded && out_.error() == 0) end = summaries(repeated);
    return {true, end, readError_, read_};
  }

 private:
  // Listings are written in file order by whichever thread holds the turn: the thread whose
  // range is the first not yet written, or that finished the range before. A listing goes
  // into its range's slot, and when it outgrows its share, to the output as soon as the range
  // holds the turn.
  // On a cache line of its own: its thread writes the listing's place at every token.
  struct alignas(64) Slot : Sink {
    Slot(Run& r, std::size_t share) : run(r), listing(*this, share) {}
    int write(std::string_view bytes) override { return run.writeInTurn(range, bytes); }

    Run& run;
    OutBuf listing;
    std::condition_variable turnCame;  // for the thread of this slot's range
    std::uint64_t range = 0;
    bool done = false;
    ScanEnd end = ScanEnd::kInputEnded;
    int readError = 0;
    std::uint64_t read = 0;
  };

  struct Worker {
    Worker(int fd, const Tuning& t)
        : in(std::make_unique<FdInBuf>(fd, t.blockSize, 0, 0)),
          tallies(LexemeTally(LexemeTally::kLongFrom, t.localSlots)) {}
    std::unique_ptr<FdInBuf> in;
    Tallies tallies;
    SharedTally::Scratch scratch;
  };

  // A thread's lexeme tally moves to the shared one once it is large.
  struct Drain {
    static constexpr bool kBounded = true;
    bool full(const LexemeTally& t) const { return t.size() > at; }
    void drain(LexemeTally& t) { shared.drain(t, scratch); }
    SharedTally& shared;
    SharedTally::Scratch& scratch;
    std::size_t at;
  };

  Slot& slotOf(std::uint64_t k) { return *slots_[k % slots_.size()]; }

  void work(unsigned index) {
    Worker* w;
    try {
      workers_[index] = std::make_unique<Worker>(fd_, tuning_);
      w = workers_[index].get();
    } catch (const std::bad_alloc&) {
      stopOnMemory();
      return;
    }
    for (;;) {
      std::uint64_t k;
      Range r;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        rangeFree_.wait(lock, [this] {
          return next_ >= stopAt_ || plan_.done() || next_ < turn_ + slots_.size();
        });
        if (next_ >= stopAt_ || plan_.done()) break;
        k = next_++;
        r = plan_.next();
        if (plan_.done()) ranges_ = next_;
      }
      Slot& slot = slotOf(k);
      slot.range = k;
      w->in->restart(r.from, r.to);
      const ScanEnd end = scanTokens(mode_, *w->in, slot.listing, w->tallies,
                                     Drain{shared_, w->scratch, tuning_.drainAt});
      finishRange(k, end, w->in->error(), w->in->position());
    }
    // What is left is added once every thread is done, each shard by one thread.
    try {
      shared_.gather(w->tallies.lexemesFrequency, w->scratch);
    } catch (const std::bad_alloc&) {
      stopOnMemory();
    }
  }

  void stopOnMemory() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      memoryFailed_ = true;
      stopAt_ = 0;
    }
    wakeAll();
  }

  void wakeAll() {
    rangeFree_.notify_all();
    for (const std::unique_ptr<Slot>& slot : slots_)
      slot->turnCame.notify_all();
  }

  // Waits until range k holds the turn, then writes `bytes` to the output; ECANCELED if a
  // range before k has ended the run.
  int writeInTurn(std::uint64_t k, std::string_view bytes) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      slotOf(k).turnCame.wait(lock, [&] { return k >= stopAt_ || turn_ == k; });
      if (k >= stopAt_) return ECANCELED;
    }
    out_.put(bytes);
    return out_.error();
  }

  void finishRange(std::uint64_t k, ScanEnd end, int readError, std::uint64_t read) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t turnBefore = turn_;
    const std::uint64_t stopBefore = stopAt_;
    Slot* slot = &slotOf(k);
    slot->done = true;
    slot->end = end;
    slot->readError = readError;
    slot->read = read;
    if (end != ScanEnd::kInputEnded) stopAt_ = std::min(stopAt_, k + 1);
    // This thread holds the turn if its range is the first not yet written: it writes that
    // range and every finished one after it.
    while (turn_ == k && k < stopAt_ && slot->done) {
      lock.unlock();
      if (slot->end != ScanEnd::kMemory) out_.put(slot->listing.view());
      slot->listing.clear();
      lock.lock();
      slot->done = false;
      read_ = slot->read;
      if (slot->end != ScanEnd::kInputEnded || out_.error() != 0) {
        end_ = out_.error() != 0 ? ScanEnd::kWriteFailed : slot->end;
        readError_ = slot->readError;
        finished_ = true;
        stopAt_ = std::min(stopAt_, k + 1);
        break;
      }
      turn_ = ++k;
      if (k == ranges_) {
        end_ = ScanEnd::kInputEnded;
        finished_ = true;
        break;
      }
      slot = &slotOf(k);
    }
    const std::uint64_t freed = turn_ - turnBefore;
    const bool stopped = stopAt_ != stopBefore || finished_;
    Slot& next = slotOf(turn_);
    lock.unlock();
    // Woken outside the lock, and only those who can go on: a thread for each range that
    // became free to scan, and the thread whose range now holds the turn.
    if (stopped) {
      wakeAll();
      return;
    }
    for (std::uint64_t i = 0; i < freed; ++i)
      rangeFree_.notify_one();
    if (freed != 0) next.turnCame.notify_all();
  }

  // Adds what each thread gathered last to the shared tally, each shard by one thread and
  // without locks, and takes the repeated lexemes of each shard while it is at hand. False
  // if memory ran out.
  bool merge(std::vector<std::vector<Repeated>>& repeated) {
    try {
      repeated.resize(shared_.shards());
    } catch (const std::bad_alloc&) {
      return false;
    }
    std::atomic<unsigned> next{0};
    std::atomic<bool> failed{false};
    pool_.run([&](unsigned) {
      try {
        for (unsigned i; (i = next++) < shared_.shards();) {
          for (const std::unique_ptr<Worker>& w : workers_) {
            if (w != nullptr) shared_.addGathered(i, w->scratch);
          }
          repeated[i] = repeatedLexemes(shared_.shard(i));
        }
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    });
    return !failed;
  }

  ScanEnd summaries(const std::vector<std::vector<Repeated>>& repeated) {
    try {
      printSummaries(counts_, repeated, out_, tuning_.summaryPiece, &pool_);
    } catch (const std::bad_alloc&) {
      return ScanEnd::kMemory;
    }
    return out_.error() == 0 ? ScanEnd::kInputEnded : ScanEnd::kWriteFailed;
  }

  const int fd_;
  OutBuf& out_;
  const Mode mode_;
  const Tuning& tuning_;
  Pool& pool_;
  SharedTally shared_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::unique_ptr<Worker>> workers_;
  TokenCounts counts_{};  // the threads' token counts, once they are done

  std::mutex mutex_;
  std::condition_variable rangeFree_;  // for threads waiting for a range to scan
  RangePlan plan_;
  std::uint64_t next_ = 0;            // the next range to scan
  std::uint64_t ranges_ = kToTheEnd;  // how many there are, once planned to the end
  std::uint64_t turn_ = 0;            // the first range not yet written
  std::uint64_t stopAt_ = kToTheEnd;  // ranges from here on are not needed
  bool finished_ = false;             // the ranges are written up to the one that ends the run
  bool memoryFailed_ = false;
  ScanEnd end_ = ScanEnd::kInputEnded;
  int readError_ = 0;
  std::uint64_t read_;
};

// The address space that a run on `threads` threads takes at most besides what one thread
// takes, as far as it is known before the run: the threads' stacks, blocks and masks, their
// tallies up to a drain, the listings, the reads that look for line starts, and the spare.
std::uint64_t addressSpaceFor(unsigned threads, Mode mode, const Tuning& t) {
  constexpr std::uint64_t kPerLexeme = 64;  // an entry, its slot, its place in a drain
  const std::uint64_t thread = Pool::stackFootprint(t) + lexer::GuardedBuf::footprint(t.blockSize) +
                               t.localSlots * sizeof(std::uint64_t) + t.drainAt * kPerLexeme;
  return threads * thread + (mode == Mode::kListing ? t.listingBudget : 0) +
         RangePlan::lookFor(t.blockSize) + t.spareAddressSpace;
}

// Whether `bytes` of address space can be had now: mapped, untouched, and unmapped at once.
bool addressSpaceLeft(std::uint64_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, bytes);
  return true;
}

}  // namespace

EveryCoreResult lexOnEveryCore(int fd, std::uint64_t from, OutBuf& out, Mode mode,
                               const Tuning& tuning, unsigned threads) {
  // One heap for every thread: each further one would reserve 64 MiB of address space. It
  // grows 16 MiB at a time: each growth stops every thread that faults in a page meanwhile.
  // Blocks stay on the heap: unmapping memory while other threads run stops them all to
  // flush their address translations. Large lexemes are still mapped, so that they grow by
  // remapping.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TOP_PAD, 1 << 24);
  // Back to the default once the threads are done: a run on one thread that follows, short
  // of memory, must not ask for 16 MiB more at each growth.
  struct TopPad {
    ~TopPad() { mallopt(M_TOP_PAD, 128 << 10); }
  } topPad;
  mallopt(M_MMAP_THRESHOLD, 1 << 22);
  mallopt(M_TRIM_THRESHOLD, 1 << 25);
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0 || static_cast<std::uint64_t>(end) < from)
    return {false, ScanEnd::kInputEnded, 0, from};
  ::lseek(fd, static_cast<off_t>(from), SEEK_SET);
  const std::uint64_t size = static_cast<std::uint64_t>(end) - from;
  // Short of address space, a run that has written part of its output could not start
  // again on one thread: so it takes no more threads than there is room for.
  while (tuning.checkAddressSpace && threads > 1 &&
         !addressSpaceLeft(addressSpaceFor(threads, mode, tuning)))
    threads /= 2;
  if (threads < 2) return {false, ScanEnd::kInputEnded, 0, from};
  try {
    Pool pool(threads, tuning);
    if (pool.size() < 2) return {false, ScanEnd::kInputEnded, 0, from};
    Run run(fd, from, size, out, mode, tuning, pool);
    return run.run();
  } catch (const std::bad_alloc&) {
    return {true, ScanEnd::kMemory, 0, from};
  }
}

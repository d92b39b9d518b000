#include "app/parallel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "app/fdstream.h"
#include "app/summary.h"
#include "app/threads.h"
#include "app/token_loop.h"
#include "scanner/block.h"

namespace {

constexpr std::uint64_t kToTheEnd = std::numeric_limits<std::uint64_t>::max();

// The listing of one range, held until the ranges before it are written. flush() marks what
// was written before a read, which is what survives a read that fails.
class MemOut {
 public:
  MemOut() = default;
  MemOut(const MemOut&) = delete;
  MemOut& operator=(const MemOut&) = delete;
  ~MemOut() { std::free(data_); }

  char* room(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_ + size_;
  }
  void advance(char* end) { size_ = static_cast<std::size_t>(end - data_); }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    size_ += s.size();
  }
  void endLine() { put("\n"); }
  bool lineBuffered() const { return false; }
  bool flush() {
    mark_ = size_;
    return true;
  }
  void dropUnflushed() { size_ = mark_; }
  int error() const { return 0; }
  std::string_view view() const { return {data_, size_}; }
  void clear() { size_ = mark_ = 0; }

 private:
  void grow(std::size_t n) {
    std::size_t capacity = capacity_ < 4096 ? 4096 : capacity_;
    while (capacity - size_ < n) {
      if (capacity > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
      capacity *= 2;
    }
    void* p = std::realloc(data_, capacity);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mark_ = 0;
  std::size_t capacity_ = 0;
};

// The bytes of one range of a file, read with pread, in guarded blocks. A range [begin, end)
// gives the bytes from the start of the first line that starts at or after `begin` to the
// start of the first line that starts at or after `end`: ranges that meet at a nominal bound
// meet at the same line start, and each starts where the scanner is at the start of a token.
template <typename Listing>
class RangeBuf : public lexer::GuardedBuf {
 public:
  RangeBuf(int fd, std::size_t blockSize) : GuardedBuf(blockSize), fd_(fd) {}

  // Reads the range [begin, end) from now on; `listing` is flushed before every read.
  void start(std::uint64_t begin, std::uint64_t end, Listing& listing) {
    beforeRead_ = &listing;
    publish(0);
    pos_ = begin == 0 ? 0 : begin - 1;
    end_ = end;
    started_ = begin == 0;
    ended_ = false;
    error_ = 0;
  }
  int error() const { return error_; }
  // The file offset just past the last byte handed out.
  std::uint64_t servedTo() const { return servedTo_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    beforeRead_->flush();
    while (!ended_) {
      const ssize_t got = readAt(pos_);
      if (got <= 0) {
        ended_ = true;
        break;
      }
      const auto n = static_cast<std::size_t>(got);
      const std::uint64_t at = pos_;
      pos_ += n;
      std::size_t from = 0;
      if (!started_) {
        // The first line feed at or after begin - 1 ends the line before the range.
        const char* lf = static_cast<const char*>(std::memchr(block(), '\n', n));
        if (lf == nullptr ||
            (end_ != kToTheEnd && at + static_cast<std::uint64_t>(lf - block()) >= end_ - 1)) {
          if (lf != nullptr || pos_ >= end_) ended_ = true;
          continue;
        }
        from = static_cast<std::size_t>(lf - block()) + 1;
        started_ = true;
      }
      std::size_t to = n;
      if (end_ != kToTheEnd && pos_ > end_ - 1) {
        // The range ends after the first line feed at or after end - 1.
        const std::size_t look = at >= end_ - 1 ? from : static_cast<std::size_t>(end_ - 1 - at);
        const void* lf =
            std::memchr(block() + std::max(look, from), '\n', n - std::max(look, from));
        if (lf != nullptr) {
          to = static_cast<std::size_t>(static_cast<const char*>(lf) - block()) + 1;
          ended_ = true;
        }
      }
      if (from < to) {
        publish(from, to);
        servedTo_ = at + to;
        return traits_type::to_int_type(*gptr());
      }
    }
    return traits_type::eof();
  }

 private:
  ssize_t readAt(std::uint64_t offset) {
    for (;;) {
      const ssize_t n = ::pread(fd_, block(), capacity(), static_cast<off_t>(offset));
      if (n >= 0) return n;
      if (errno != EINTR) {
        error_ = errno;
        return -1;
      }
    }
  }

  int fd_;
  Listing* beforeRead_ = nullptr;
  std::uint64_t pos_ = 0;
  std::uint64_t end_ = 0;
  bool started_ = false;
  bool ended_ = true;
  int error_ = 0;
  std::uint64_t servedTo_ = 0;
};

// True if a line starts within `limit` bytes at or after `at` (or the file ends there): false
// for a range whose last line is too long to hold its listing in memory. A failed read says
// nothing: the range is then scanned, and its scan meets the failure.
bool lineStartsNear(int fd, std::uint64_t at, std::uint64_t limit, std::vector<char>& buf) {
  // Small reads first: the line feed is nearly always within a few bytes.
  std::size_t size = 4096;
  for (std::uint64_t pos = at - 1; pos < at - 1 + limit;) {
    if (buf.size() < size) buf.resize(size);
    const ssize_t n = ::pread(fd, buf.data(), size, static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || std::memchr(buf.data(), '\n', static_cast<std::size_t>(n)) != nullptr) {
      return true;
    }
    pos += static_cast<std::uint64_t>(n);
    size = std::min<std::size_t>(size * 4, std::size_t{1} << 18);
  }
  return false;
}

// kLongLine: not scanned by a worker, as its listing could be too large to hold; the writer
// scans it into the output itself.
enum class RangeEnd { kDone, kError, kReadFailed, kMemory, kLongLine };

struct RangeSlot {
  bool ready = false;
  RangeEnd end = RangeEnd::kDone;
  int readError = 0;
  MemOut listing;
};

class Run {
 public:
  Run(int fd, std::uint64_t size, FdOutBuf& out, bool verbose, const ParallelOptions& options)
      : fd_(fd),
        out_(out),
        verbose_(verbose),
        rangeSize_(options.rangeSize == 0 ? 1 : options.rangeSize),
        ranges_(std::max<std::uint64_t>(1, (size + rangeSize_ - 1) / rangeSize_)),
        threads_(std::max(1u, options.threads)),
        // Enough ranges ahead that no thread waits for the writer while another range is
        // slow, few enough that the listings held stay small.
        slots_(threads_ + 2),
        stopAt_(ranges_) {}

  ParallelResult run() {
    // One more for the writer, which scans ranges with long lines.
    for (unsigned i = 0; i <= threads_; ++i)
      tallies_.emplace_back(LexemeTally(LexemeTally::kLongFrom, kLocalSlots));
    Threads workers;
    workers.reserve(threads_);
    {
      // The threads wait until all have started: starting one while others fault in their
      // first pages takes several times as long.
      std::lock_guard<std::mutex> hold(mutex_);
      for (unsigned i = 0; i < threads_ && workers.start([this, i] { work(i); }); ++i) {
      }
    }
    if (workers.size() == 0) return {false, 0};
    RangeEnd end;
    try {
      end = writeInOrder();
    } catch (...) {
      stop(0);
      throw;
    }
    stop(0);
    workers.join();
    if (end == RangeEnd::kMemory) throw std::bad_alloc();
    if (end == RangeEnd::kReadFailed) return {true, readError_};
    if (memoryFailed_) throw std::bad_alloc();
    if (end == RangeEnd::kDone && out_.error() == 0) summaries(workers.size());
    return {true, 0};
  }

 private:
  void work(unsigned index) {
    Tallies& tallies = tallies_[index];
    std::unique_ptr<RangeBuf<MemOut>> in;
    SharedTally::Scratch scratch;
    std::vector<char> look;
    for (;;) {
      std::uint64_t k;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock,
                      [this] { return next_ >= stopAt_ || next_ < written_ + slots_.size(); });
        if (next_ >= stopAt_) break;
        k = next_++;
      }
      RangeSlot& slot = slots_[k % slots_.size()];
      RangeEnd end;
      int readError = 0;
      try {
        if (in == nullptr) in = std::make_unique<RangeBuf<MemOut>>(fd_, kBlock);
        end = scanRange(k, *in, slot.listing, tallies, scratch, look, &readError);
      } catch (const std::bad_alloc&) {
        slot.listing.clear();
        end = RangeEnd::kMemory;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      slot.ready = true;
      slot.end = end;
      slot.readError = readError;
      // Ranges after the first that ends the run need not be scanned.
      if (end != RangeEnd::kDone && end != RangeEnd::kLongLine) stopAt_ = std::min(stopAt_, k + 1);
      changed_.notify_all();
    }
    try {
      shared_.drain(tallies.lexemesFrequency, scratch);
    } catch (const std::bad_alloc&) {
      memoryFailed_ = true;
    }
  }

  // Scans range k into `listing`, unless the range is known empty or ends in a long line.
  RangeEnd scanRange(std::uint64_t k, RangeBuf<MemOut>& in, MemOut& listing, Tallies& tallies,
                     SharedTally::Scratch& scratch, std::vector<char>& look, int* readError) {
    listing.clear();
    // A range that ends before the end of a long line that the writer has scanned is empty:
    // the line's end is the first line start after its nominal bounds.
    if ((k + 1) * rangeSize_ <= longLineEnd_) return RangeEnd::kDone;
    if (k + 1 < ranges_ && !lineStartsNear(fd_, (k + 1) * rangeSize_, kLongLine, look)) {
      return RangeEnd::kLongLine;
    }
    in.start(k * rangeSize_, k + 1 == ranges_ ? kToTheEnd : (k + 1) * rangeSize_, listing);
    switch (scanTokens(verbose_, in, listing, tallies, Drain{shared_, scratch})) {
      case LoopEnd::kDone: return RangeEnd::kDone;
      case LoopEnd::kReadFailed: *readError = in.error(); return RangeEnd::kReadFailed;
      case LoopEnd::kError:
      case LoopEnd::kWriteFailed: break;
    }
    return RangeEnd::kError;
  }

  RangeEnd writeInOrder() {
    for (std::uint64_t k = 0; k < ranges_; ++k) {
      RangeSlot& slot = slots_[k % slots_.size()];
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&slot] { return slot.ready; });
      }
      if (!slot.listing.view().empty()) out_.put(slot.listing.view());
      RangeEnd end = slot.end;
      readError_ = slot.readError;
      if (end == RangeEnd::kLongLine && (k + 1) * rangeSize_ > longLineEnd_) end = scanHere(k);
      if (end == RangeEnd::kLongLine) end = RangeEnd::kDone;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slot.ready = false;
        written_ = k + 1;
        changed_.notify_all();
      }
      if (end != RangeEnd::kDone) return end;
      if (out_.error() != 0) return RangeEnd::kError;
    }
    return RangeEnd::kDone;
  }

  // Scans range k straight into the output, as the streaming loop does.
  RangeEnd scanHere(std::uint64_t k) {
    Tallies& tallies = tallies_.back();
    RangeBuf<FdOutBuf> in(fd_, kBlock);
    in.start(k * rangeSize_, k + 1 == ranges_ ? kToTheEnd : (k + 1) * rangeSize_, out_);
    const LoopEnd loop = scanTokens(verbose_, in, out_, tallies, Drain{shared_, writerScratch_});
    if (loop == LoopEnd::kReadFailed) {
      readError_ = in.error();
      return RangeEnd::kReadFailed;
    }
    shared_.drain(tallies.lexemesFrequency, writerScratch_);
    longLineEnd_ = in.servedTo();
    return loop == LoopEnd::kDone ? RangeEnd::kDone : RangeEnd::kError;
  }

  void stop(std::uint64_t at) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopAt_ = at;
    changed_.notify_all();
  }

  // The shared tally's shards are sorted apart, a few to a thread; their repeated lexemes
  // are merged as they are written.
  void summaries(std::size_t used) {
    TokenCounts counts{};
    for (const Tallies& t : tallies_) {
      for (std::size_t k = 0; k < counts.size(); ++k)
        counts[k] += t.tokenTypesFrequency[k];
    }
    const unsigned shards = shared_.shards();
    std::vector<std::vector<Repeated>> repeated(shards);
    std::atomic<unsigned> nextShard{0};
    std::atomic<bool> failed{false};
    auto sortShards = [&] {
      try {
        for (unsigned i; (i = nextShard++) < shards;)
          repeated[i] = repeatedLexemes(shared_.shard(i));
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    };
    {
      Threads helpers;
      helpers.reserve(used);
      for (std::size_t i = 1; i < used && helpers.start(sortShards); ++i) {
      }
      sortShards();
    }
    if (failed) throw std::bad_alloc();
    printSummaries(counts, repeated, out_, static_cast<unsigned>(used));
  }

  // What a thread counts moves to the shared tally once it is large, so that each thread
  // holds a few thousand distinct lexemes at most.
  struct Drain {
    static constexpr std::size_t kLimit = std::size_t{3} << 12;
    SharedTally& shared;
    SharedTally::Scratch& scratch;
    void full(LexemeTally& local) const { shared.drain(local, scratch); }
  };
  static constexpr std::size_t kLocalSlots = std::size_t{1} << 14;
  // A range whose last line runs this far past its nominal end is left to the writer.
  static constexpr std::uint64_t kLongLine = std::uint64_t{1} << 22;
  static constexpr std::size_t kBlock = std::size_t{1} << 18;

  const int fd_;
  FdOutBuf& out_;
  const bool verbose_;
  const std::uint64_t rangeSize_;
  const std::uint64_t ranges_;
  const unsigned threads_;
  std::vector<RangeSlot> slots_;
  std::vector<Tallies> tallies_;
  SharedTally shared_{256};
  SharedTally::Scratch writerScratch_;
  std::atomic<std::uint64_t> longLineEnd_{0};  // where the last range the writer scanned ended
  std::atomic<bool> memoryFailed_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ = 0;     // the next range to scan
  std::uint64_t written_ = 0;  // ranges written
  std::uint64_t stopAt_;       // ranges from here on are not scanned
  int readError_ = 0;
};

}  // namespace

ParallelResult lexFileInParallel(int fd, std::uint64_t size, FdOutBuf& out, bool verbose,
                                 const ParallelOptions& options) {
  // Blocks of the tallies and listings come from the heap and stay there: unmapping memory
  // while other threads run stops them all to flush their address translations. Large
  // lexemes are still mapped, so that they grow by remapping.
  mallopt(M_MMAP_THRESHOLD, 1 << 22);
  mallopt(M_TRIM_THRESHOLD, 1 << 25);
  Run run(fd, size, out, verbose, options);
  return run.run();
}

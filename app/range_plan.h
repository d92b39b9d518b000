#ifndef LEXER_APP_RANGE_PLAN_H
#define LEXER_APP_RANGE_PLAN_H

#include <algorithm>
#include <cstdint>

#include "app/io.h"
#include "app/tuning.h"

// The file from `from` cut at nominal bounds into ranges that RangeInBuf reads, each finding
// its own line starts: ranges of tuning.rangeSize bytes, then the last tuning.tailPerThread
// ranges for each of `threads` threads, which shrink toward the end by halves, in steps of
// about equal counts, down to tuning.tailFloor bytes, so that the threads' last ranges end
// close together. What is left over between the ranges of the full size and the shrinking
// ones is a range of its own; a file smaller than the shrinking ranges is cut as the end of
// them.
class RangePlan {
 public:
  RangePlan(std::uint64_t from, std::uint64_t size, const Tuning& tuning, unsigned threads)
      : from_(from),
        size_(size),
        rangeSize_(std::max<std::uint64_t>(tuning.rangeSize, 1)),
        floor_(std::clamp<std::uint64_t>(tuning.tailFloor, 1, rangeSize_)),
        shrinking_(std::uint64_t{tuning.tailPerThread} * threads) {
    while (halvings_ < 63 && (floor_ << halvings_) < rangeSize_)
      ++halvings_;
    const std::uint64_t tail = fromTheEnd(shrinking_);
    if (tail >= size_) {
      count_ = 0;
      for (std::uint64_t bytes = 0; bytes < size_; ++count_)
        bytes += sizeFromTheEnd(count_);
    } else {
      head_ = (size_ - tail) / rangeSize_;
      count_ = head_ + ((size_ - tail) % rangeSize_ != 0) + shrinking_;
    }
    count_ = std::max<std::uint64_t>(count_, 1);
  }

  std::uint64_t count() const { return count_; }
  // The nominal start of range k, for k up to count(): `from` for the first, and the end of
  // the file for count().
  std::uint64_t bound(std::uint64_t k) const {
    if (k <= head_) return from_ + k * rangeSize_;
    return from_ + size_ - std::min(size_, fromTheEnd(count_ - k));
  }
  // Reads range k from now on.
  void start(RangeInBuf& in, std::uint64_t k) const {
    const std::uint64_t to = k + 1 == count_ ? kToTheEnd : bound(k + 1);
    in.restart(bound(k), to, k == 0);
  }

 private:
  // The nominal size of the range j places before the end (0 for the last): floor_ doubled
  // at every step of shrinking_ / halvings_ ranges.
  std::uint64_t sizeFromTheEnd(std::uint64_t j) const {
    if (j >= shrinking_) return rangeSize_;
    return std::min(rangeSize_, floor_ << (j * halvings_ / shrinking_));
  }
  // The nominal bytes of the last j ranges.
  std::uint64_t fromTheEnd(std::uint64_t j) const {
    std::uint64_t bytes = 0;
    // The ranges of each step: j from the first with j * halvings_ / shrinking_ == step.
    for (unsigned step = 0; step < halvings_; ++step) {
      const std::uint64_t first = ceilDiv(step * shrinking_, halvings_);
      const std::uint64_t last = std::min(j, ceilDiv((step + 1) * shrinking_, halvings_));
      if (last > first) bytes += (last - first) * std::min(rangeSize_, floor_ << step);
    }
    const std::uint64_t whole = halvings_ == 0 ? 0 : std::min(j, shrinking_);
    return bytes + (j - whole) * rangeSize_;
  }
  static std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

  std::uint64_t from_;
  std::uint64_t size_;
  std::uint64_t rangeSize_;
  std::uint64_t floor_;
  std::uint64_t shrinking_;  // the last ranges that may be smaller than rangeSize_
  unsigned halvings_ = 0;    // from floor_ up to rangeSize_
  std::uint64_t head_ = 0;   // the ranges of rangeSize_ bytes from the start
  std::uint64_t count_ = 1;
};

#endif

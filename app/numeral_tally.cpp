#include "app/numeral_tally.h"

#include <algorithm>
#include <new>

#include <sys/mman.h>

namespace {

// Mapped apart, not taken from the heap: calloc clears what it hands out on the heaps of
// threads other than the first, which pages it all in.
template <typename T>
T* zeroed() {
  void* p = ::mmap(nullptr, NumeralTally::kPlaces * sizeof(T), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<T*>(p);
}

}  // namespace

template <typename T>
void NumeralTally::Unmap<T>::operator()(T* p) const {
  ::munmap(p, kPlaces * sizeof(T));
}
template struct NumeralTally::Unmap<NumeralTally::Counter>;
template struct NumeralTally::Unmap<std::uint64_t>;

NumeralTally::NumeralTally() : low_(zeroed<Counter>()) {}

std::size_t NumeralTally::textOf(std::size_t place, char* out) {
  std::size_t size = 1;
  while (size < kDigits && place >= kFirstOfSize[size + 1])
    ++size;
  std::size_t value = place - kFirstOfSize[size];
  for (std::size_t i = size; i-- > 0; value /= 10)
    out[i] = static_cast<char>('0' + value % 10);
  return size;
}

void NumeralTally::add(std::size_t place, std::uint64_t times) {
  constexpr std::uint64_t kLow = (std::uint64_t{1} << kCounterBits) - 1;
  const std::uint64_t sum = low_[place] + (times & kLow);
  low_[place] = static_cast<Counter>(sum);
  const std::uint64_t over = (times >> kCounterBits) + (sum >> kCounterBits);
  if (over == 0) return;
  if (high_ == nullptr) high_.reset(zeroed<std::uint64_t>());
  high_[place] += over;
}

void NumeralTally::carry(std::ptrdiff_t place) {
  add(static_cast<std::size_t>(place), std::uint64_t{1} << kCounterBits);
}

void NumeralTally::roomForCarries() {
  if (high_ == nullptr) high_.reset(zeroed<std::uint64_t>());
}

void NumeralTally::add(const NumeralTally& other, char first) {
  std::size_t ofSize = 1;
  for (std::size_t size = 1; size <= kDigits; ++size, ofSize *= 10) {
    const std::size_t from = kFirstOfSize[size] + static_cast<std::size_t>(first - '0') * ofSize;
    addPlaces(other, from, from + ofSize);
  }
}

void NumeralTally::addPlaces(const NumeralTally& other, std::size_t from, std::size_t to) {
  // A block at a time, without a branch for each place, which the compiler makes vector code
  // of; only a block that the other counted in is written, so a page that neither wrote stays
  // unmapped.
  constexpr std::size_t kBlock = 64;
  for (std::size_t block = from; block < to; block += kBlock) {
    const std::size_t end = std::min(block + kBlock, to);
    const Counter* const theirs = other.low_.get();
    Counter* const ours = low_.get();
    unsigned any = 0;
    for (std::size_t place = block; place < end; ++place)
      any |= theirs[place];
    if (other.high_ != nullptr) {
      for (std::size_t place = block; place < end; ++place) {
        if (other.high_[place] != 0) high_[place] += other.high_[place];
      }
    }
    if (any == 0) continue;
    unsigned carried = 0;
    for (std::size_t place = block; place < end; ++place) {
      const unsigned sum = unsigned{ours[place]} + theirs[place];
      ours[place] = static_cast<Counter>(sum);
      carried |= sum;
    }
    if (carried >> kCounterBits == 0) continue;
    // A counter that wrapped now holds less than what was added to it.
    for (std::size_t place = block; place < end; ++place) {
      if (ours[place] < theirs[place]) ++high_[place];
    }
  }
}

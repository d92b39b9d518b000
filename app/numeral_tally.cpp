#include "app/numeral_tally.h"

#include <cstdlib>
#include <new>

namespace {

template <typename T>
T* zeroed(std::size_t n) {
  // calloc: an array this large comes from fresh pages that are already zero.
  void* p = std::calloc(n, sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T*>(p);
}

}  // namespace

void NumeralTally::Free::operator()(void* p) const {
  std::free(p);
}

NumeralTally::NumeralTally() : low_(zeroed<std::uint32_t>(kPlaces)) {}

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
  const std::uint64_t sum = low_[place] + (times & 0xffffffffu);
  low_[place] = static_cast<std::uint32_t>(sum);
  const std::uint64_t over = (times >> 32) + (sum >> 32);
  if (over == 0) return;
  if (high_ == nullptr) high_.reset(zeroed<std::uint64_t>(kPlaces));
  high_[place] += over;
}

void NumeralTally::carry(std::ptrdiff_t place) {
  add(static_cast<std::size_t>(place), std::uint64_t{1} << 32);
}

void NumeralTally::roomForCarries() {
  if (high_ == nullptr) high_.reset(zeroed<std::uint64_t>(kPlaces));
}

void NumeralTally::add(const NumeralTally& other, std::size_t from, std::size_t to) {
  for (std::size_t place = from; place < to; ++place) {
    const std::uint64_t sum = std::uint64_t{low_[place]} + other.low_[place];
    low_[place] = static_cast<std::uint32_t>(sum);
    if (sum >> 32 != 0 || other.high_ != nullptr) {
      high_[place] += (sum >> 32) + (other.high_ == nullptr ? 0 : other.high_[place]);
    }
  }
}

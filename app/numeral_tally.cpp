/*
 * Counts digit strings of limited length, leading zeros kept, in arrays indexed by a place made
 * from length and value. A count is split into a low counter and a 64-bit high word, in pages
 * allocated on first use. Until a counter overflows or too many places turn up, a tally also lists
 * the places it has counted. Together sums tallies for one leading digit, from those lists if all
 * still stand, else from the pages.
 */
#include "app/numeral_tally.h"

#include <algorithm>
#include <string>

std::size_t NumeralTally::textOf(std::size_t place, char* out) {
  std::size_t size = 1;
  while (size < kDigits && place >= kFirstOfSize[size + 1])
    ++size;
  std::size_t value = place - kFirstOfSize[size];
  // Filled from the right and padded with zeros: value 7 at size 3 gives 007. No terminator is
  // written.
  for (std::size_t i = size; i-- > 0; value /= 10)
    out[i] = static_cast<char>('0' + value % 10);
  return size;
}

void NumeralTally::add(std::size_t place, std::uint64_t times) {
  std::unique_ptr<Counter[]>& page = low_[place / kPage];
  if (page == nullptr) page = std::make_unique<Counter[]>(kPage);
  constexpr std::uint64_t kLow = (std::uint64_t{1} << kCounterBits) - 1;
  Counter& c = page[place % kPage];
  if (!many_ && c == 0 && times != 0) first(place);
  const std::uint64_t sum = c + (times & kLow);
  c = static_cast<Counter>(sum);
  // With b counter bits, adding 2^b + 3 to a counter at 2^b - 1 leaves 2 there and carries 2.
  const std::uint64_t over = (times >> kCounterBits) + (sum >> kCounterBits);
  if (over == 0) return;
  // From here a low counter of 0 may have wrapped and no longer means uncounted, so the list is
  // given up.
  countsMany();
  std::unique_ptr<std::uint64_t[]>& high = high_[place / kPage];
  if (high == nullptr) high = std::make_unique<std::uint64_t[]>(kPage);
  high[place % kPage] += over;
}

void NumeralTally::carry(std::size_t place) {
  add(place, std::uint64_t{1} << kCounterBits);
}

void NumeralTally::first(std::size_t place) {
  if (few_.size() == kFew) {
    countsMany();
    return;
  }
  few_.push_back(static_cast<std::uint32_t>(place));
}

void NumeralTally::countsMany() {
  many_ = true;
  few_ = {};
}

NumeralTally::Together::Together(const std::vector<const NumeralTally*>& tallies, char first)
    : first_(first) {
  bool few = true;
  for (const NumeralTally* t : tallies)
    few = few && !t->many_;
  if (!few) {
    dense_ = countsOf(tallies, first);
    return;
  }
  std::vector<std::pair<std::string, std::size_t>> noted;
  for (const NumeralTally* t : tallies) {
    for (const std::uint32_t place : t->few_) {
      char text[kDigits];
      const std::size_t size = textOf(place, text);
      if (text[0] == first) noted.emplace_back(std::string(text, size), place);
    }
  }
  // Text order puts 10 and 100 before 11. A place noted by several tallies becomes adjacent and is
  // kept once, as the loop below already sums over all tallies.
  std::sort(noted.begin(), noted.end());
  noted.erase(std::unique(noted.begin(), noted.end()), noted.end());
  for (const auto& [text, place] : noted) {
    std::uint64_t n = 0;
    for (const NumeralTally* t : tallies)
      n += t->count(place);
    few_.emplace_back(text, n);
  }
}

std::vector<std::uint64_t> NumeralTally::countsOf(const std::vector<const NumeralTally*>& tallies,
                                                  char first) {
  std::vector<std::uint64_t> counts(kOfSubtree);
  std::size_t ofSize = 1;
  for (std::size_t size = 1; size <= kDigits; ++size, ofSize *= 10) {
    // For first digit 3 and size 2, ofSize is 10 and the range covers values 30 to 39.
    const std::size_t from = kFirstOfSize[size] + static_cast<std::size_t>(first - '0') * ofSize;
    const std::size_t to = from + ofSize;
    std::uint64_t* const into = counts.data() + kFirstOfSubtree[size];
    for (const NumeralTally* t : tallies) {
      // A page at a time, and only the pages the tally has: the loops over counters have no
      // branch, and the compiler makes vector code of them.
      for (std::size_t at = from; at < to;) {
        const std::size_t page = at / kPage;
        const std::size_t end = std::min(to, (page + 1) * kPage);
        const Counter* const low = t->low_[page].get();
        const std::uint64_t* const high = t->high_[page].get();
        const std::size_t in = at - page * kPage;
        std::uint64_t* const out = into + (at - from);
        if (low != nullptr) {
          for (std::size_t i = 0; i < end - at; ++i)
            out[i] += low[in + i];
        }
        if (high != nullptr) {
          for (std::size_t i = 0; i < end - at; ++i)
            out[i] += high[in + i] << kCounterBits;
        }
        at = end;
      }
    }
  }
  return counts;
}

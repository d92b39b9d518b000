#ifndef LEXER_APP_NUMERAL_TALLY_H
#define LEXER_APP_NUMERAL_TALLY_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/block.h"

// Occurrences of each numeral (a lexeme of digits alone) of up to kDigits digits, each counted
// in a place of its own that its digits give: no hash, no probe, no text stored. A program
// may hold many distinct numerals, and every thread of a run then sees most of them; here a
// thread counts one with a load and a store, and tallies are brought together by adding their
// counts. The counters come in pages, each taken from the heap when a numeral of it is first
// counted: a run with few numerals holds few of them, and one without numerals none.
class NumeralTally {
 public:
  static constexpr std::size_t kDigits = 5;
  // One place for each numeral: all those of one size together, by value.
  static constexpr std::size_t kPlaces = 111110;

  NumeralTally() = default;
  NumeralTally(NumeralTally&&) noexcept = default;
  NumeralTally& operator=(NumeralTally&&) noexcept = default;

  // The memory a tally may take, at most.
  static constexpr std::size_t footprint();

  // Whether a numeral is counted here rather than as a lexeme like any other.
  static bool holds(std::string_view numeral) { return numeral.size() <= kDigits; }

  // The place of a numeral that holds(), of one or more digits; kDigits bytes from its start
  // may be read.
  static std::size_t placeOf(const char* digits, std::size_t size) {
    std::uint64_t v;
    std::memcpy(&v, digits, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    // The digits' values, the first in the low byte: the bytes after them borrow only from
    // bytes further up, which the shift drops. Moved to the top, they read as an eight-digit
    // number with leading zeros, which is converted a pair, then a four, at a time.
    v = (v - 0x3030303030303030u) << (8 * (8 - size));
    v = v * 10 + (v >> 8);
    v = ((v & 0x000000ff000000ffu) * (100 + (std::uint64_t{1000000} << 32)) +
         ((v >> 16) & 0x000000ff000000ffu) * (1 + (std::uint64_t{10000} << 32))) >>
        32;
    return kFirstOfSize[size] + static_cast<std::size_t>(v);
  }
  // The numeral at `place`, written to `out`, which has room for kDigits bytes; its size.
  static std::size_t textOf(std::size_t place, char* out);

  // Adds one occurrence of the numeral of a token that holds(): its padding is read. Throws
  // std::bad_alloc.
  void add(const lexer::BlockToken& token) {
    const std::string_view s = token.lexeme();
    const std::size_t place = placeOf(s.data(), s.size());
    Counter* const page = low_[place / kPage].get();
    if (page == nullptr) {
      add(place, 1);
      return;
    }
    Counter& c = page[place % kPage];
    if (++c == 0) carry(place);
    // Only while few numerals were counted, and so none wrapped: whether this one is new.
    if (!many_ && c == 1) first(place);
  }
  // Adds `times` occurrences of the numeral at `place`. Throws std::bad_alloc.
  void add(std::size_t place, std::uint64_t times);

  // Whether no numeral was counted.
  bool empty() const {
    return !many_ && few_.empty();
  }

  // The count of the numeral at `place`.
  std::uint64_t count(std::size_t place) const {
    const Counter* const page = low_[place / kPage].get();
    if (page == nullptr) return 0;
    const std::uint64_t* const high = high_[place / kPage].get();
    return page[place % kPage] + (high == nullptr ? 0 : high[place % kPage] << kCounterBits);
  }

  // The numerals that begin with the digit `first` in all of `tallies` together, their counts
  // summed once, to be read in byte order as often as need be.
  class Together {
   public:
    // Throws std::bad_alloc.
    Together(const std::vector<const NumeralTally*>& tallies, char first);

    // Whether some numeral occurred at least `least` times.
    bool any(std::uint64_t least) const {
      if (dense_.empty()) {
        return std::any_of(few_.begin(), few_.end(),
                           [least](const auto& e) { return e.second >= least; });
      }
      return std::any_of(dense_.begin(), dense_.end(),
                         [least](std::uint64_t n) { return n >= least; });
    }
    // Calls f(numeral, count) for each that occurred at least `least` times, in byte order.
    // `numeral` is valid during the call.
    template <typename F>
    void forEachInOrder(std::uint64_t least, F&& f) const {
      if (dense_.empty()) {
        for (const auto& [text, n] : few_) {
          if (n >= least) f(std::string_view(text), n);
        }
        return;
      }
      // Depth first through the numerals as a tree of digits: a numeral before those it
      // begins, a digit before the ones after it.
      char text[kDigits];
      std::array<std::size_t, kDigits + 1> at{};  // in dense_, of the numeral of each size
      std::size_t size = 1;
      text[0] = first_;
      for (;;) {
        const std::uint64_t n = dense_[at[size]];
        if (n >= least) f(std::string_view(text, size), n);
        if (size < kDigits) {
          text[size] = '0';
          at[size + 1] = kFirstOfSubtree[size + 1] + (at[size] - kFirstOfSubtree[size]) * 10;
          ++size;
          continue;
        }
        while (size > 1 && text[size - 1] == '9')
          --size;
        if (size == 1) return;
        ++text[size - 1];
        ++at[size];
      }
    }

   private:
    char first_;
    // Where some tally has counted many numerals, the counts by size, then value; else the
    // numerals the tallies noted, in order, with their counts.
    std::vector<std::uint64_t> dense_;
    std::vector<std::pair<std::string, std::uint64_t>> few_;
  };

  // Together(tallies, first).forEachInOrder(least, f).
  template <typename F>
  static void forEachInOrder(const std::vector<const NumeralTally*>& tallies, char first,
                             std::uint64_t least, F&& f) {
    Together(tallies, first).forEachInOrder(least, f);
  }

 private:
  // Each count is an 8-bit counter plus, once it has wrapped, 2^8 times a 64-bit count; both
  // in pages of kPage places. Narrow counters keep the pages a thread writes few, and more of
  // them in its cache: every numeral of up to five digits fits in 109 KiB of them.
  using Counter = std::uint8_t;
  static constexpr unsigned kCounterBits = 8;
  static_assert(sizeof(Counter) * 8 == kCounterBits);
  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kPages = (kPlaces + kPage - 1) / kPage;

  static constexpr std::array<std::size_t, kDigits + 1> kFirstOfSize = [] {
    std::array<std::size_t, kDigits + 1> first{};
    std::size_t at = 0;
    std::size_t ofSize = 1;
    for (std::size_t n = 1; n <= kDigits; ++n) {
      first[n] = at;
      ofSize *= 10;
      at += ofSize;
    }
    return first;
  }();
  static_assert(kFirstOfSize[kDigits] + 100000 == kPlaces);
  // The same within the numerals that begin with one digit, in the counts of countsOf().
  static constexpr std::size_t kOfSubtree = kPlaces / 10;
  static constexpr std::array<std::size_t, kDigits + 1> kFirstOfSubtree = {0, 0, 1, 11, 111, 1111};

  // The counts of the numerals that begin with `first` in all of `tallies`, by size, then
  // value.
  static std::vector<std::uint64_t> countsOf(const std::vector<const NumeralTally*>& tallies,
                                             char first);

  // The counter at `place` went past its largest value.
  [[gnu::noinline]] void carry(std::size_t place);
  // Notes that `place` was counted for the first time.
  [[gnu::noinline]] void first(std::size_t place);
  // From now on the tally is read place by place.
  void countsMany();

  std::array<std::unique_ptr<Counter[]>, kPages> low_;
  std::array<std::unique_ptr<std::uint64_t[]>, kPages> high_;
  // While a tally has counted at most kFew numerals, and no counter has wrapped, their places,
  // in the order first counted: taken together, such tallies are read through these rather
  // than place by place.
  static constexpr std::size_t kFew = 64;
  std::vector<std::uint32_t> few_;
  bool many_ = false;
};

constexpr std::size_t NumeralTally::footprint() {
  return kPages * kPage * (sizeof(Counter) + sizeof(std::uint64_t));
}

#endif

#ifndef LEXER_APP_NUMERAL_TALLY_H
#define LEXER_APP_NUMERAL_TALLY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "scanner/block.h"

// Occurrences of each numeral (a lexeme of digits alone) of up to kDigits digits, each counted
// in a place of its own that its digits give: no hash, no probe, no text stored. Numerals are
// the lexemes a program holds most of, and every thread of a run sees most of them; here a
// thread counts one with a load and a store, and merging two tallies is adding two arrays.
// The counters are taken from zero pages as they are first written, so a run without
// numerals holds none of their memory.
class NumeralTally {
 public:
  static constexpr std::size_t kDigits = 5;
  // One place for each numeral: all those of one size together, by value.
  static constexpr std::size_t kPlaces = 111110;
  // The bytes of all numerals' texts together.
  static constexpr std::size_t kTextBytes = 1 * 10 + 2 * 100 + 3 * 1000 + 4 * 10000 + 5 * 100000;
  // The memory a tally may map, at most.
  static constexpr std::size_t kFootprint = kPlaces * (2 + 8);

  // Throws std::bad_alloc.
  NumeralTally();
  NumeralTally(NumeralTally&&) noexcept = default;
  NumeralTally& operator=(NumeralTally&&) noexcept = default;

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

  // Adds one occurrence of the numeral of a token that holds(): its padding is read.
  void add(const lexer::BlockToken& token) {
    const std::string_view s = token.lexeme();
    Counter& c = low_[placeOf(s.data(), s.size())];
    if (++c == 0) carry(&c - low_.get());
  }
  // Adds `times` occurrences of the numeral at `place`.
  void add(std::size_t place, std::uint64_t times);

  // The count of the numeral at `place`.
  std::uint64_t count(std::size_t place) const {
    return low_[place] + (high_ == nullptr ? 0 : high_[place] << kCounterBits);
  }

  // Makes room for what merging tallies may carry past a counter's largest value, so that
  // several threads may then add(other, first) at once, each for a digit of its own. Throws
  // std::bad_alloc.
  void roomForCarries();
  // Adds the counts of `other` of the numerals that begin with the digit `first` here, once
  // roomForCarries() has been called.
  void add(const NumeralTally& other, char first);

  // Calls f(numeral, count) for each numeral that begins with the digit `first` and occurred at
  // least `least` times, in byte order. `numeral` is valid during the call.
  template <typename F>
  void forEachInOrder(char first, std::uint64_t least, F&& f) const {
    // Depth first through the numerals as a tree of digits: a numeral before those it begins,
    // a digit before the ones after it.
    char text[kDigits];
    std::array<std::size_t, kDigits + 1> value{};
    std::size_t size = 1;
    text[0] = first;
    value[1] = static_cast<std::size_t>(first - '0');
    for (;;) {
      const std::uint64_t n = count(kFirstOfSize[size] + value[size]);
      if (n >= least) f(std::string_view(text, size), n);
      if (size < kDigits) {
        text[size] = '0';
        value[size + 1] = value[size] * 10;
        ++size;
        continue;
      }
      while (size > 1 && text[size - 1] == '9')
        --size;
      if (size == 1) return;
      ++text[size - 1];
      ++value[size];
    }
  }

 private:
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

  void addPlaces(const NumeralTally& other, std::size_t from, std::size_t to);
  // The counter at `place` went past its largest value.
  [[gnu::noinline]] void carry(std::ptrdiff_t place);

  template <typename T>
  struct Unmap {
    void operator()(T* p) const;
  };
  // Each count is low_ plus high_ times 2^kCounterBits; high_ is made when a counter first
  // wraps, and only the pages of the numerals that wrapped are written. Narrow counters keep
  // the pages a thread writes few, and more of them in its cache.
  using Counter = std::uint16_t;
  static constexpr unsigned kCounterBits = 16;
  static_assert(sizeof(Counter) * 8 == kCounterBits);
  static_assert(kFootprint == kPlaces * (sizeof(Counter) + sizeof(std::uint64_t)));
  std::unique_ptr<Counter[], Unmap<Counter>> low_;
  std::unique_ptr<std::uint64_t[], Unmap<std::uint64_t>> high_;
};

#endif

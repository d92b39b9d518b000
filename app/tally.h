#ifndef LEXER_APP_TALLY_H
#define LEXER_APP_TALLY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "token/kinds.h"
#include "token/token.h"

// How many tokens of each countable kind were seen, indexed by kind. A kind that never
// occurred has count 0.
using TokenCounts = std::array<std::int64_t, lexer::kCounted>;

// Occurrences of each distinct lexeme. An open-addressing hash table of pointers into an arena
// that holds each distinct lexeme once, with its count beside it: adding a lexeme that is
// already present neither allocates nor walks more than a few slots.
class LexemeTally {
 public:
  LexemeTally();
  LexemeTally(const LexemeTally&) = delete;
  LexemeTally& operator=(const LexemeTally&) = delete;
  ~LexemeTally();

  // Adds `times` occurrences of `lexeme` (copied if new).
  void add(std::string_view lexeme, std::int64_t times = 1) {
    const Key key = keyOf(lexeme);
    std::size_t i = static_cast<std::size_t>(key.hash) & mask_;
    for (;;) {
      Entry* e = slots_[i];
      if (e == nullptr) {
        insert(lexeme, key, i, times);
        return;
      }
      if (matches(*e, lexeme, key)) {
        e->count += times;
        return;
      }
      i = (i + 1) & mask_;
    }
  }

  // The count of `lexeme`, 0 if absent.
  std::int64_t count(std::string_view lexeme) const;

  std::size_t size() const { return size_; }

  // Calls f(lexeme, count) for every entry, in no particular order.
  template <typename F>
  void forEach(F&& f) const {
    for (std::size_t i = 0; i <= mask_; ++i) {
      if (slots_[i] != nullptr) f(slots_[i]->text(), slots_[i]->count);
    }
  }

 private:
  struct Entry {
    std::int64_t count;
    std::uint32_t tag;   // the high half of the hash; then the size, in the next four bytes
    std::uint32_t size;  // kLongSize: the size is the std::uint64_t after the entry
    static constexpr std::uint32_t kLongSize = 0xffffffffu;
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
    std::string_view text() const;
  };
  static_assert(offsetof(Entry, size) == offsetof(Entry, tag) + 4 && sizeof(Entry) == 16);

  // A lexeme of up to kShort bytes is also read as two words: its bytes in order, then zero
  // bytes. Stored lexemes are padded with zero bytes to at least kShort, so that such a
  // lexeme is compared with two loads and no memcmp.
  struct Key {
    std::uint64_t a;
    std::uint64_t b;
    std::uint64_t hash;
  };
  static constexpr std::size_t kShort = 16;

  static std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static std::uint64_t load32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static std::uint64_t byteAt(const char* p, std::size_t i) {
    return static_cast<unsigned char>(p[i]);
  }
  static std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  }
  // The first n bytes at p, n <= 8, in the low bytes of a word; the rest zero. Reads no byte
  // outside [p, p + n).
  static std::uint64_t head(const char* p, std::size_t n) {
    if (n == 8) return load64(p);
    if (n >= 4) return load32(p) | ((load32(p + n - 4) >> (8 * (8 - n))) << 32);
    if (n == 0) return 0;
    return byteAt(p, 0) | (byteAt(p, n >> 1) << (8 * (n >> 1))) |
           (byteAt(p, n - 1) << (8 * (n - 1)));
  }

  Key keyOf(std::string_view s) const {
    const char* p = s.data();
    const std::size_t n = s.size();
    Key k{0, 0, 0};
    if (n > kShort) {
      k.hash = hashLong(s);
      return k;
    }
    if (n > 8) {
      k.a = load64(p);
      k.b = n == 16 ? load64(p + 8) : load64(p + n - 8) >> (8 * (16 - n));
    } else {
      k.a = head(p, n);
    }
    k.hash = mix(k.a ^ seed_, k.b ^ (n * 0x9e3779b97f4a7c15ull) ^ 0xe7037ed1a0b428dbull);
    return k;
  }

  bool matches(const Entry& e, std::string_view s, const Key& key) const {
    if (s.size() <= kShort) {
      // The tag and the size, side by side, compared as one word.
      const std::uint32_t expected[2] = {static_cast<std::uint32_t>(key.hash >> 32),
                                         static_cast<std::uint32_t>(s.size())};
      std::uint64_t want, have;
      std::memcpy(&want, expected, sizeof want);
      std::memcpy(&have, &e.tag, sizeof have);
      return have == want && load64(e.bytes()) == key.a && load64(e.bytes() + 8) == key.b;
    }
    if (e.tag != static_cast<std::uint32_t>(key.hash >> 32)) return false;
    if (e.size != s.size()) return e.size == Entry::kLongSize && e.text() == s;
    return std::memcmp(e.bytes(), s.data(), s.size()) == 0;
  }

  std::uint64_t hashLong(std::string_view s) const;
  void insert(std::string_view s, const Key& key, std::size_t slot, std::int64_t times);
  Entry* store(std::string_view s, const Key& key);
  void grow();

  std::uint64_t seed_;
  struct Free {
    void operator()(Entry** p) const { std::free(p); }
  };
  using Slots = std::unique_ptr<Entry*[], Free>;
  // Large enough for most programs never to grow: calloc hands out untouched zero pages, so an
  // unused part costs no memory.
  static constexpr std::size_t kInitialSlots = std::size_t{1} << 16;
  static Slots newSlots(std::size_t n);

  Slots slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* free_ = nullptr;
  std::size_t room_ = 0;
};

#endif

#ifndef LEXER_APP_LEXEME_KEY_H
#define LEXER_APP_LEXEME_KEY_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// What a lexeme tally looks a lexeme up by. A lexeme of up to kShort bytes is also held as two
// words: its bytes in order, then zero bytes; `a` and `b` are those words, and 0 for a longer
// one. Only the high half of `hash` is ever read: a short key's size may stand in the low half.
struct LexemeKey {
  static constexpr std::size_t kShort = 16;

  std::uint64_t a;
  std::uint64_t b;
  std::uint64_t hash;
};

// The keys of lexemes, hashed with one seed for every tally of the run, so that tallies made
// apart hash alike and can be merged by their stored hashes.
class LexemeHasher {
 public:
  LexemeHasher();

  static std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }

  LexemeKey keyOf(std::string_view s) const {
    const char* p = s.data();
    const std::size_t n = s.size();
    LexemeKey k{0, 0, 0};
    if (n > LexemeKey::kShort) {
      k.hash = hashLong(s);
      return k;
    }
    if (n > 8) {
      k.a = load64(p);
      k.b = n == 16 ? load64(p + 8) : load64(p + n - 8) >> (8 * (16 - n));
    } else {
      k.a = head(p, n);
    }
    k.hash = hashShort(k.a, k.b, n);
    return k;
  }
  // The same key, read as two whole words and masked: kShort bytes after the lexeme's start
  // must be readable.
  LexemeKey keyOfPadded(std::string_view s) const {
    const std::size_t n = s.size();
    if (n > LexemeKey::kShort) return keyOf(s);
    LexemeKey k{load64(s.data()) & kLowBytes[n < 8 ? n : 8],
                load64(s.data() + 8) & kLowBytes[n > 8 ? n - 8 : 0], 0};
    k.hash = hashShort(k.a, k.b, n);
    return k;
  }

  // The hash of a lexeme of n <= kShort bytes whose words, as a key holds them, are a and b.
  // Below kShort bytes the top byte of b is zero, and n is put there: no two such lexemes
  // then share their words so changed, though a word may end in zero bytes, and a lexeme of
  // kShort bytes shares them with one shorter lexeme at most.
  std::uint64_t hashShort(std::uint64_t a, std::uint64_t b, std::size_t n) const {
    return mix(a ^ seed_, b ^ (std::uint64_t{n} << 56) ^ kShortMix);
  }

 private:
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
  std::uint64_t hashLong(std::string_view s) const;

  static constexpr std::uint64_t kShortMix = 0xe7037ed1a0b428dbull ^ (8 * 0x9e3779b97f4a7c15ull);

  static constexpr std::uint64_t kLowBytes[9] = {
      0,
      0xffull,
      0xffffull,
      0xffffffull,
      0xffffffffull,
      0xffffffffffull,
      0xffffffffffffull,
      0xffffffffffffffull,
      ~0ull,
  };

  std::uint64_t seed_;
};

#endif

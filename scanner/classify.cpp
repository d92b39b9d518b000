#include "scanner/classify.h"

#include <atomic>

#if defined(__x86_64__)
#include <immintrin.h>
#define LEXER_HAVE_AVX2_SCAN 1
#else
#define LEXER_HAVE_AVX2_SCAN 0
#endif

namespace lexer {

namespace {

#if LEXER_HAVE_AVX2_SCAN

// AVX2 through the compiler's intrinsics, in functions built for AVX2 alone and called only
// once the processor is known to have it, so that one binary runs on every x86-64. The
// kernel is a dozen instructions on a fixed 64-byte chunk, which two 32-byte vectors cover
// exactly.

using Vec = __m256i;

[[gnu::target("avx2"), gnu::always_inline]] inline Vec lookup(Vec lo, Vec hi, Vec bytes) {
  const Vec nibble = _mm256_set1_epi8(0x0f);
  const Vec low = _mm256_and_si256(bytes, nibble);
  const Vec high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble);
  return _mm256_and_si256(_mm256_shuffle_epi8(lo, low), _mm256_shuffle_epi8(hi, high));
}

// Bit i set where byte i of the 64 bytes is not marked for `bits`.
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint64_t unmarked(Vec a, Vec b, Vec bits) {
  const Vec zero = _mm256_setzero_si256();
  const auto ma = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(a, bits), zero)));
  const auto mb = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(b, bits), zero)));
  return std::uint64_t{ma} | std::uint64_t{mb} << 32;
}

// Bit i set where byte i of the 64 is set in a or b, the halves of the chunk.
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint64_t bitsOf(Vec a, Vec b) {
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(a))} |
         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(b))} << 32;
}

// Bit i set where byte i of the chunk whose halves are a and b is the byte that `v` holds in
// each of its own.
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint64_t equalBits(Vec a, Vec b, Vec v) {
  return bitsOf(_mm256_cmpeq_epi8(a, v), _mm256_cmpeq_epi8(b, v));
}

// Bit i set where byte i + 1 of the chunk at p is a comment's byte: the last from the first
// byte of the next chunk, where that lies before `end`.
inline std::uint64_t secondSlash(const char* p, std::uint64_t slashes, const char* end) {
  const bool next = end - p > static_cast<std::ptrdiff_t>(kChunk) && p[kChunk] == kCommentByte;
  return slashes >> 1 | std::uint64_t{next} << 63;
}

// The first byte of each line's first token among a chunk's 64, where `spaces` holds its
// whitespace and `feeds` its line feeds: a line feed added to the blanks it stands in carries
// out of their run into the byte after it. `in` adds more such carries: the start of a line
// in the chunk, or blanks that ran on into it from the chunk before. `out` is set to whether
// blanks run on into the next chunk.
inline std::uint64_t lineFirsts(std::uint64_t spaces, std::uint64_t feeds, std::uint64_t in,
                                unsigned char& out) {
  unsigned long long sum;
  unsigned long long total;
  const unsigned char c1 = _addcarry_u64(0, spaces, feeds, &sum);
  const unsigned char c2 = _addcarry_u64(0, sum, in, &total);
  out = static_cast<unsigned char>(c1 | c2);
  return total & ~spaces;
}

// The bytes [begin, end) of the chunk at byte `at`, as bits.
inline std::uint64_t within(std::size_t at, std::size_t begin, std::size_t end) {
  std::uint64_t valid = ~std::uint64_t{0};
  if (begin > at) valid = begin - at >= kChunk ? 0 : valid << (begin - at);
  if (end < at + kChunk) valid &= end <= at ? 0 : (std::uint64_t{1} << (end - at)) - 1;
  return valid;
}

// The masks of the run classes of the chunk whose halves are ra and rb.
[[gnu::target("avx2"), gnu::always_inline]] inline void classesOf(
    Vec ra, Vec rb, Vec lo, Vec hi, const Vec (&bits)[kRunClasses],
    const std::uint64_t (&flip)[kRunClasses], ChunkStops& out) {
  const Vec a = lookup(lo, hi, ra);
  const Vec b = lookup(lo, hi, rb);
  for (std::size_t k = 0; k < kRunClasses; ++k)
    out.stop[k] = unmarked(a, b, bits[k]) ^ flip[k];
}

// The carry into chunk c of the sum that finds each line's first token (lineFirsts), from the
// masks of the chunks [from, c), which hold no comment: it carries out of a chunk if the blanks
// that end it hold a line feed, or if the chunk is all blanks and it carried in.
inline unsigned char lineCarryInto(const ChunkStops* out, std::size_t from, std::size_t c,
                                   std::size_t begin, std::size_t end) {
  for (; c != from; --c) {
    const std::uint64_t valid = within((c - 1) * kChunk, begin, end);
    const std::uint64_t spaces = ~out[c - 1].stop[kSpaceRun] & valid;
    const std::uint64_t feeds = out[c - 1].stop[kStringRun] & spaces;
    if (spaces != ~std::uint64_t{0}) {
      const std::uint64_t last = std::uint64_t{2} << (63 - __builtin_clzll(~spaces));
      return (feeds & ~(last - 1)) != 0 ? 1 : 0;
    }
    if (feeds != 0) return 1;
  }
  return 0;
}

// Just past the last line feed of the bytes [begin, end) of `base`, or begin if they hold none;
// begin < end.
[[gnu::target("avx2")]] std::size_t lastLineStart(const char* base, std::size_t begin,
                                                  std::size_t end) {
  const Vec lf = _mm256_set1_epi8('\n');
  for (std::size_t c = (end - 1) / kChunk;; --c) {
    const char* p = base + c * kChunk;
    const std::uint64_t feeds =
        equalBits(_mm256_load_si256(reinterpret_cast<const Vec*>(p)),
                  _mm256_load_si256(reinterpret_cast<const Vec*>(p + 32)), lf) &
        within(c * kChunk, begin, end);
    if (feeds != 0) return c * kChunk + kChunk - static_cast<unsigned>(__builtin_clzll(feeds));
    if (c * kChunk <= begin) return begin;
  }
}

[[gnu::target("avx2")]] void classifyAvx2(const char* base, std::size_t from, std::size_t to,
                                          std::size_t begin, std::size_t end, ChunkStops* out) {
  const Vec lo = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRunTables.lo.data())));
  const Vec hi = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRunTables.hi.data())));
  Vec bits[kRunClasses];
  std::uint64_t flip[kRunClasses];
  for (std::size_t k = 0; k < kRunClasses; ++k) {
    bits[k] = _mm256_set1_epi8(static_cast<char>(kRunTables.bits[k]));
    flip[k] = kRunTables.marksStops[k] ? ~std::uint64_t{0} : 0;
  }
  const Vec comment = _mm256_set1_epi8(kCommentByte);
  // The chunks before the first that holds a comment's byte need only their classes.
  std::size_t c = from;
  for (; c < to; ++c) {
    const char* p = base + c * kChunk;
    const Vec ra = _mm256_load_si256(reinterpret_cast<const Vec*>(p));
    const Vec rb = _mm256_load_si256(reinterpret_cast<const Vec*>(p + 32));
    const Vec slash =
        _mm256_or_si256(_mm256_cmpeq_epi8(ra, comment), _mm256_cmpeq_epi8(rb, comment));
    if (_mm256_testz_si256(slash, slash) == 0) break;
    classesOf(ra, rb, lo, hi, bits, flip, out[c]);
  }
  if (c == to) return;
  // A comment line's first slash added to the bytes that are not line feeds carries through
  // them into its line feed. This sum, and the one that finds each line's first token, carry
  // on into the next chunk.
  unsigned char lineCarry = lineCarryInto(out, from, c, begin, end);
  unsigned char commentCarry = 0;
  for (; c < to; ++c) {
    const char* p = base + c * kChunk;
    const Vec ra = _mm256_load_si256(reinterpret_cast<const Vec*>(p));
    const Vec rb = _mm256_load_si256(reinterpret_cast<const Vec*>(p + 32));
    classesOf(ra, rb, lo, hi, bits, flip, out[c]);
    const std::uint64_t valid = within(c * kChunk, begin, end);
    const std::uint64_t spaces = ~out[c].stop[kSpaceRun] & valid;
    // A line feed is the one whitespace byte that stops a string.
    const std::uint64_t feeds = out[c].stop[kStringRun] & spaces;
    const std::uint64_t slashes = equalBits(ra, rb, comment) & valid;
    const std::uint64_t firsts = lineFirsts(spaces, feeds, lineCarry, lineCarry) & valid;
    // Without a comment in the chunk this changes nothing; done anyway, for a branch on it
    // would go either way among chunks of statements and comments.
    const std::uint64_t starts = firsts & slashes & secondSlash(p, slashes, base + end);
    unsigned long long through;
    commentCarry = _addcarry_u64(commentCarry, ~feeds, starts, &through);
    out[c].stop[kSpaceRun] &= through | feeds;
  }
  // A comment line that runs on past the window is left to the scan, which finds its end. It
  // starts on the last line, after blanks alone, which the space class passes as they are.
  if (commentCarry == 0) return;
  const std::size_t last = lastLineStart(base, begin, end);
  for (c = last / kChunk; c < to; ++c) {
    const char* p = base + c * kChunk;
    const Vec a = lookup(lo, hi, _mm256_load_si256(reinterpret_cast<const Vec*>(p)));
    const Vec b = lookup(lo, hi, _mm256_load_si256(reinterpret_cast<const Vec*>(p + 32)));
    const std::uint64_t space = unmarked(a, b, bits[kSpaceRun]) ^ flip[kSpaceRun];
    out[c].stop[kSpaceRun] |=
        c == last / kChunk ? space & ~std::uint64_t{0} << last % kChunk : space;
  }
}

// Whitespace by its low nibble: the whitespace byte whose low nibble is n, or a byte of
// another low nibble. No two whitespace bytes share one, and none is 0x80 or above: so a byte
// is whitespace if it equals the entry of its low nibble (a table lookup gives 0 from 0x80 on).
struct SpaceByLowNibble {
  std::array<char, 16> byte{};
  bool fits = true;
  constexpr SpaceByLowNibble() {
    std::array<bool, 16> taken{};
    for (std::size_t n = 0; n < 16; ++n)
      byte[n] = static_cast<char>(n ^ 1);
    for (int c = 0; c < 256; ++c) {
      if (!IsSpace{}(static_cast<unsigned char>(c))) continue;
      const auto n = static_cast<std::size_t>(c % 16);
      if (c >= 0x80 || taken[n]) fits = false;
      taken[n] = true;
      byte[n] = static_cast<char>(c);
    }
  }
};
constexpr SpaceByLowNibble kSpaces;
static_assert(kSpaces.fits, "whitespace bytes that share a low nibble");

[[gnu::target("avx2"), gnu::always_inline]] inline Vec spaceIn(Vec table, Vec v) {
  return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, v), v);
}

[[gnu::target("avx2")]] const char* skipCommentLinesAvx2(const char* p, const char* end) {
  const Vec lf = _mm256_set1_epi8('\n');
  const Vec comment = _mm256_set1_epi8(kCommentByte);
  const Vec spaces16 = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSpaces.byte.data())));
  const char* chunk = p - reinterpret_cast<std::uintptr_t>(p) % kChunk;
  std::uint64_t valid = ~std::uint64_t{0} << (p - chunk);
  // As if a line feed stood just before p: added at p's bit, it carries through the blanks
  // after it to the line's first token.
  std::uint64_t carry = std::uint64_t{1} << (p - chunk);
  const char* last = p;
  for (; chunk < end; chunk += kChunk) {
    if (end - chunk < static_cast<std::ptrdiff_t>(kChunk))
      valid &= (std::uint64_t{1} << (end - chunk)) - 1;
    const Vec a = _mm256_load_si256(reinterpret_cast<const Vec*>(chunk));
    const Vec b = _mm256_load_si256(reinterpret_cast<const Vec*>(chunk + 32));
    const std::uint64_t feeds = equalBits(a, b, lf) & valid;
    const std::uint64_t slashes = equalBits(a, b, comment) & valid;
    // The common chunk first, read without its blanks: whole, and every line that starts in it
    // starts with both bytes of a comment, in the chunk. Its lines' first tokens are then all
    // comments, and a line starts the next chunk only after a line feed at its end.
    if (valid == ~std::uint64_t{0}) {
      const std::uint64_t starts = feeds << 1 | carry;
      if (((starts & ~slashes) | ((starts << 1) & ~slashes) | (starts >> 63)) == 0) {
        if (feeds != 0) last = chunk + kChunk - static_cast<unsigned>(__builtin_clzll(feeds));
        carry = feeds >> 63;
        continue;
      }
    }
    const std::uint64_t spaces = bitsOf(spaceIn(spaces16, a), spaceIn(spaces16, b)) & valid;
    unsigned char out;
    const std::uint64_t lineStarts = lineFirsts(spaces, feeds, carry, out) & valid;
    carry = out;
    const std::uint64_t others = lineStarts & ~(slashes & secondSlash(chunk, slashes, end));
    if (others != 0) return chunk + __builtin_ctzll(others);
    if (feeds != 0) last = chunk + kChunk - static_cast<unsigned>(__builtin_clzll(feeds));
    valid = ~std::uint64_t{0};
  }
  return last;
}

bool detectVectorUnit() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("bmi") != 0 &&
         __builtin_cpu_supports("bmi2") != 0;
}

#else

bool detectVectorUnit() {
  return false;
}

#endif

std::atomic<bool> turnedOff{false};
std::atomic<std::size_t> firstChunks{8};

}  // namespace

bool vectorScanSupported() {
  static const bool supported = detectVectorUnit();
  return supported;
}

bool vectorScanOn() {
  return !turnedOff.load(std::memory_order_relaxed) && vectorScanSupported();
}

void useVectorScan(bool on) {
  turnedOff.store(!on, std::memory_order_relaxed);
}

void useFirstStretch(std::size_t chunks) {
  firstChunks.store(chunks > 0 ? chunks : 1, std::memory_order_relaxed);
}

std::size_t firstStretch() {
  return firstChunks.load(std::memory_order_relaxed);
}

const char* skipCommentLines(const char* p, const char* end) {
#if LEXER_HAVE_AVX2_SCAN
  return skipCommentLinesAvx2(p, end);
#else
  (void)end;
  return p;
#endif
}

void classifyChunks(const char* base, std::size_t from, std::size_t to, std::size_t begin,
                    std::size_t end, ChunkStops* out) {
#if LEXER_HAVE_AVX2_SCAN
  classifyAvx2(base, from, to, begin, end, out);
#else
  (void)base;
  (void)from;
  (void)begin;
#endif
  if (end == to * kChunk) {
    for (std::uint64_t& s : out[to].stop)
      s = 1;
    return;
  }
  for (std::uint64_t& s : out[end / kChunk].stop)
    s |= std::uint64_t{1} << (end % kChunk);
}

}  // namespace lexer

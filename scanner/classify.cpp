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

[[gnu::target("avx2")]] void classifyAvx2(const char* base, std::size_t from, std::size_t to,
                                          ChunkStops* out) {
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
  for (std::size_t c = from; c < to; ++c) {
    const char* p = base + c * kChunk;
    const Vec a = lookup(lo, hi, _mm256_load_si256(reinterpret_cast<const Vec*>(p)));
    const Vec b = lookup(lo, hi, _mm256_load_si256(reinterpret_cast<const Vec*>(p + 32)));
    for (std::size_t k = 0; k < kRunClasses; ++k)
      out[c].stop[k] = unmarked(a, b, bits[k]) ^ flip[k];
  }
}

bool detectAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

#else

bool detectAvx2() {
  return false;
}

#endif

std::atomic<bool> turnedOff{false};

}  // namespace

bool vectorScanSupported() {
  static const bool supported = detectAvx2();
  return supported;
}

bool vectorScanOn() {
  return !turnedOff.load(std::memory_order_relaxed) && vectorScanSupported();
}

void useVectorScan(bool on) {
  turnedOff.store(!on, std::memory_order_relaxed);
}

void classifyChunks(const char* base, std::size_t from, std::size_t to, std::size_t end,
                    ChunkStops* out) {
#if LEXER_HAVE_AVX2_SCAN
  classifyAvx2(base, from, to, out);
#else
  (void)base;
  (void)from;
  (void)to;
#endif
  for (std::uint64_t& s : out[end / kChunk].stop)
    s |= std::uint64_t{1} << (end % kChunk);
}

}  // namespace lexer

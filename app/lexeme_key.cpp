/*
 * Hashes lexemes longer than sixteen bytes, with a random seed drawn once per process and shared
 * by every hasher, so hashes compare only within one run.
 */
#include "app/lexeme_key.h"

#include <random>

namespace {

constexpr std::uint64_t kP0 = 0xa0761d6478bd642full;
constexpr std::uint64_t kP1 = 0xe7037ed1a0b428dbull;
constexpr std::uint64_t kP2 = 0x8ebc6af09c88c6e3ull;

std::uint64_t processSeed() {
  static const std::uint64_t seed =
      (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
  return seed;
}

}  // namespace

LexemeHasher::LexemeHasher() : seed_(processSeed()) {}

// The mixing of wyhash, sixteen bytes at a time.
std::uint64_t LexemeHasher::hashLong(std::string_view s) const {
  const char* p = s.data();
  std::size_t i = s.size();
  std::uint64_t seed = seed_ ^ kP0;
  while (i > 16) {
    seed = mix(load64(p) ^ kP1, load64(p + 8) ^ seed);
    p += 16;
    i -= 16;
  }
  // The last sixteen bytes, which may overlap words already mixed: for 20 bytes, i ends at 4 and a
  // starts at byte 4.
  const std::uint64_t a = load64(p + i - 16);
  const std::uint64_t b = load64(p + i - 8);
  return mix(kP2 ^ s.size(), mix(a ^ kP1, b ^ seed));
}

#include "app/tally.h"

#include <cstring>
#include <random>

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::size_t kAlign = alignof(std::int64_t);

inline std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint64_t load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

constexpr std::uint64_t kP0 = 0xa0761d6478bd642full;
constexpr std::uint64_t kP1 = 0xe7037ed1a0b428dbull;
constexpr std::uint64_t kP2 = 0x8ebc6af09c88c6e3ull;

}  // namespace

std::string_view LexemeTally::Entry::text() const {
  const char* base = reinterpret_cast<const char*>(this + 1);
  if (size != kLongSize) return {base, size};
  std::uint64_t n;
  std::memcpy(&n, base, sizeof n);
  return {base + sizeof n, static_cast<std::size_t>(n)};
}

LexemeTally::LexemeTally()
    : seed_((static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}()),
      slots_(new Entry*[16]()),
      mask_(15) {}

LexemeTally::~LexemeTally() = default;

// The mixing of wyhash: a few multiplications for a short key, eight bytes at a time beyond.
std::uint64_t LexemeTally::hash(std::string_view s) const {
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t seed = seed_ ^ kP0;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n <= 16) {
    if (n >= 4) {
      const std::size_t q = (n >> 3) << 2;
      a = (load32(p) << 32) | load32(p + q);
      b = (load32(p + n - 4) << 32) | load32(p + n - 4 - q);
    } else if (n > 0) {
      a = (static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
          (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8) |
          static_cast<unsigned char>(p[n - 1]);
    }
  } else {
    std::size_t i = n;
    while (i > 16) {
      seed = mix(load64(p) ^ kP1, load64(p + 8) ^ seed);
      p += 16;
      i -= 16;
    }
    a = load64(p + i - 16);
    b = load64(p + i - 8);
  }
  return mix(kP1 ^ n, mix(a ^ kP1, b ^ seed));
}

LexemeTally::Entry** LexemeTally::find(std::string_view s, std::uint64_t h) const {
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  std::size_t i = static_cast<std::size_t>(h) & mask_;
  for (;;) {
    Entry** slot = &slots_[i];
    const Entry* e = *slot;
    if (e == nullptr) return slot;
    if (e->hash == tag && e->text() == s) return slot;
    i = (i + 1) & mask_;
  }
}

void LexemeTally::add(std::string_view lexeme, std::int64_t times) {
  const std::uint64_t h = hash(lexeme);
  Entry** slot = find(lexeme, h);
  if (*slot != nullptr) {
    (*slot)->count += times;
    return;
  }
  *slot = store(lexeme, static_cast<std::uint32_t>(h >> 32));
  (*slot)->count = times;
  if (++size_ * 4 > (mask_ + 1) * 3) grow();
}

std::int64_t LexemeTally::count(std::string_view lexeme) const {
  const Entry* e = *find(lexeme, hash(lexeme));
  return e == nullptr ? 0 : e->count;
}

LexemeTally::Entry* LexemeTally::store(std::string_view s, std::uint32_t h) {
  const bool isLong = s.size() >= Entry::kLongSize;
  const std::size_t header = sizeof(Entry) + (isLong ? sizeof(std::uint64_t) : 0);
  const std::size_t need = (header + s.size() + kAlign - 1) & ~(kAlign - 1);
  char* at;
  if (need > kChunk / 4) {
    chunks_.emplace_back(new char[need]);
    at = chunks_.back().get();
  } else {
    if (need > room_) {
      chunks_.emplace_back(new char[kChunk]);
      free_ = chunks_.back().get();
      room_ = kChunk;
    }
    at = free_;
    free_ += need;
    room_ -= need;
  }
  auto* e = new (at) Entry{0, h, isLong ? Entry::kLongSize : static_cast<std::uint32_t>(s.size())};
  char* text = at + sizeof(Entry);
  if (isLong) {
    const std::uint64_t n = s.size();
    std::memcpy(text, &n, sizeof n);
    text += sizeof n;
  }
  if (!s.empty()) std::memcpy(text, s.data(), s.size());
  return e;
}

void LexemeTally::grow() {
  const std::size_t capacity = (mask_ + 1) * 2;
  std::unique_ptr<Entry*[]> old = std::move(slots_);
  const std::size_t oldMask = mask_;
  slots_.reset(new Entry*[capacity]());
  mask_ = capacity - 1;
  for (std::size_t i = 0; i <= oldMask; ++i) {
    Entry* e = old[i];
    if (e == nullptr) continue;
    const std::string_view s = e->text();
    std::size_t j = static_cast<std::size_t>(hash(s)) & mask_;
    while (slots_[j] != nullptr)
      j = (j + 1) & mask_;
    slots_[j] = e;
  }
}

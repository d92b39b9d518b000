#include "app/tally.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <utility>

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::size_t kAlign = alignof(std::int64_t);

constexpr std::uint64_t kP0 = 0xa0761d6478bd642full;
constexpr std::uint64_t kP1 = 0xe7037ed1a0b428dbull;
constexpr std::uint64_t kP2 = 0x8ebc6af09c88c6e3ull;

// One seed for every tally of the run, so that tallies made apart hash alike.
std::uint64_t processSeed() {
  static const std::uint64_t seed =
      (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
  return seed;
}

std::size_t padded(std::size_t n) {
  if (n <= 8) return 8;
  if (n <= 16) return 16;
  return (n + kAlign - 1) & ~(kAlign - 1);
}

}  // namespace

std::string_view LexemeTally::Entry::text() const {
  const char* base = bytes();
  if (size != kLong) return {base, size};
  std::uint64_t n;
  std::memcpy(&n, base, sizeof n);
  return {base + sizeof n, static_cast<std::size_t>(n)};
}

std::size_t LexemeTally::Entry::footprint() const {
  if (size != kLong) return sizeof(Entry) + padded(size);
  return sizeof(Entry) + sizeof(std::uint64_t) + padded(text().size());
}

void LexemeTally::Free::operator()(std::uint64_t* p) const {
  std::free(p);
}

LexemeTally::LexemeTally(std::size_t longFrom)
    : seed_(processSeed()),
      longFrom_(longFrom < kShort + 1  ? kShort + 1
                : longFrom < kLongFrom ? longFrom
                                       : kLongFrom),
      slots_(newSlots(kInitialSlots)),
      mask_(kInitialSlots - 1) {}

LexemeTally::LexemeTally(LexemeTally&&) noexcept = default;
LexemeTally& LexemeTally::operator=(LexemeTally&&) noexcept = default;
LexemeTally::~LexemeTally() = default;

// calloc: a large table comes from fresh pages that are already zero.
LexemeTally::Slots LexemeTally::newSlots(std::size_t n) {
  void* p = std::calloc(n, sizeof(std::uint64_t));
  if (p == nullptr) throw std::bad_alloc();
  return Slots(static_cast<std::uint64_t*>(p));
}

// The mixing of wyhash, sixteen bytes at a time.
std::uint64_t LexemeTally::hashLong(std::string_view s) const {
  const char* p = s.data();
  std::size_t i = s.size();
  std::uint64_t seed = seed_ ^ kP0;
  while (i > 16) {
    seed = mix(load64(p) ^ kP1, load64(p + 8) ^ seed);
    p += 16;
    i -= 16;
  }
  const std::uint64_t a = load64(p + i - 16);
  const std::uint64_t b = load64(p + i - 8);
  return mix(kP2 ^ s.size(), mix(a ^ kP1, b ^ seed));
}

void LexemeTally::insert(std::string_view s, const Key& key, std::size_t slot, std::int64_t times) {
  Entry* e = store(s, key);
  e->count = times;
  slots_[slot] = reinterpret_cast<std::uintptr_t>(e) | tagOf(e->hash);
  if (++size_ * 4 > (mask_ + 1) * 3) grow();
}

std::int64_t LexemeTally::count(std::string_view lexeme) const {
  const Key key = keyOf(lexeme);
  for (std::size_t i = indexOf(stored(key.hash)) & mask_;; i = (i + 1) & mask_) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) return 0;
    if (((slot ^ key.hash) & kTagBits) == 0 && matches(*entryOf(slot), lexeme, key))
      return entryOf(slot)->count;
  }
}

LexemeTally::Entry* LexemeTally::store(std::string_view s, const Key& key) {
  const bool isLong = s.size() >= longFrom_;
  const std::size_t need = sizeof(Entry) + (isLong ? sizeof(std::uint64_t) : 0) + padded(s.size());
  if (need > room_) {
    // The current chunk stays as it is: entries are walked chunk by chunk.
    const std::size_t size = need > kChunk / 4 ? need : kChunk;
    chunks_.push_back({std::unique_ptr<char[]>(new char[size]), 0});
    free_ = chunks_.back().bytes.get();
    room_ = size;
  }
  char* at = free_;
  if (reinterpret_cast<std::uintptr_t>(at) & kTagBits) throw std::bad_alloc();  // no room for tags
  free_ += need;
  room_ -= need;
  chunks_.back().used += need;
  auto* e = new (at)
      Entry{0, isLong ? Entry::kLong : static_cast<std::uint32_t>(s.size()), stored(key.hash)};
  char* text = at + sizeof(Entry);
  if (isLong) {
    const std::uint64_t n = s.size();
    std::memcpy(text, &n, sizeof n);
    text += sizeof n;
  }
  if (s.size() <= kShort) {
    // The key's words are the text with zero padding, which the comparison relies on.
    std::memcpy(text, &key.a, 8);
    if (s.size() > 8) std::memcpy(text + 8, &key.b, 8);
  } else {
    std::memcpy(text, s.data(), s.size());
  }
  return e;
}

void LexemeTally::grow() {
  const std::size_t capacity = (mask_ + 1) * 2;
  // The stored half of the hash picks among at most 2^32 slots.
  if (capacity > (std::size_t{1} << 32)) throw std::bad_alloc();
  Slots fresh = newSlots(capacity);
  const std::size_t mask = capacity - 1;
  for (const Chunk& c : chunks_) {
    for (std::size_t at = 0; at < c.used;) {
      Entry* e = reinterpret_cast<Entry*>(c.bytes.get() + at);
      std::size_t j = indexOf(e->hash) & mask;
      while (fresh[j] != 0)
        j = (j + 1) & mask;
      fresh[j] = reinterpret_cast<std::uintptr_t>(e) | tagOf(e->hash);
      at += e->footprint();
    }
  }
  slots_ = std::move(fresh);
  mask_ = mask;
}

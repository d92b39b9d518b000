#include "app/tally.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::size_t kAlign = alignof(std::int64_t);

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
      slots_(newSlots(kInitialSlots)),
      mask_(kInitialSlots - 1) {}

LexemeTally::~LexemeTally() = default;

// calloc: a large table comes from fresh pages that are already zero.
LexemeTally::Slots LexemeTally::newSlots(std::size_t n) {
  void* p = std::calloc(n, sizeof(Entry*));  // NOLINT(bugprone-sizeof-expression): a pointer table
  if (p == nullptr) throw std::bad_alloc();
  return Slots(static_cast<Entry**>(p));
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
  slots_[slot] = e;
  if (++size_ * 4 > (mask_ + 1) * 3) grow();
}

std::int64_t LexemeTally::count(std::string_view lexeme) const {
  const Key key = keyOf(lexeme);
  for (std::size_t i = static_cast<std::size_t>(key.hash) & mask_;; i = (i + 1) & mask_) {
    const Entry* e = slots_[i];
    if (e == nullptr) return 0;
    if (matches(*e, lexeme, key)) return e->count;
  }
}

LexemeTally::Entry* LexemeTally::store(std::string_view s, const Key& key) {
  const auto h = static_cast<std::uint32_t>(key.hash >> 32);
  const bool isLong = s.size() >= Entry::kLongSize;
  const std::size_t header = sizeof(Entry) + (isLong ? sizeof(std::uint64_t) : 0);
  const std::size_t padded = s.size() < kShort ? kShort : s.size();
  const std::size_t need = (header + padded + kAlign - 1) & ~(kAlign - 1);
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
  if (s.size() <= kShort) {
    // The key's words are the text with zero padding, which the comparison relies on.
    std::memcpy(text, &key.a, 8);
    std::memcpy(text + 8, &key.b, 8);
  } else {
    std::memcpy(text, s.data(), s.size());
  }
  return e;
}

void LexemeTally::grow() {
  const std::size_t capacity = (mask_ + 1) * 2;
  Slots old = std::move(slots_);
  const std::size_t oldMask = mask_;
  slots_ = newSlots(capacity);
  mask_ = capacity - 1;
  for (std::size_t i = 0; i <= oldMask; ++i) {
    Entry* e = old[i];
    if (e == nullptr) continue;
    std::size_t j = static_cast<std::size_t>(keyOf(e->text()).hash) & mask_;
    while (slots_[j] != nullptr)
      j = (j + 1) & mask_;
    slots_[j] = e;
  }
}

#include "app/tally.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include <sys/mman.h>
#include <utility>

namespace {

// The arena grows in chunks that double from kFirstChunk to kChunk: a tally with few entries,
// such as each of a shared tally's shards, stays small.
constexpr std::size_t kFirstChunk = std::size_t{1} << 12;
constexpr std::size_t kChunk = std::size_t{1} << 18;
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

void LexemeTally::FreeChunk::operator()(char* p) const {
  std::free(p);
}

bool LexemeTally::takesOwnChunk(std::size_t size) {
  return sizeof(Entry) + padded(size) > kChunk;
}

LexemeTally::LexemeTally(std::size_t longFrom, std::size_t initialSlots, OldSlots oldSlots)
    : seed_(processSeed()),
      longFrom_(std::min(std::max(longFrom, kShort + 1), kLongFrom)),
      oldSlots_(oldSlots),
      slots_(newSlots(initialSlots)),
      mask_(initialSlots - 1) {}

void LexemeTally::clear() {
  std::memset(slots_.get(), 0, (mask_ + 1) * sizeof(std::uint64_t));
  size_ = 0;
  // The largest ordinary chunk is kept, so that a tally cleared again and again does not
  // fault in fresh pages each time.
  std::size_t keep = chunks_.size();
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    if (chunks_[i].bytes != nullptr && !chunks_[i].alone && chunks_[i].size <= kChunk &&
        (keep == chunks_.size() || chunks_[i].size > chunks_[keep].size))
      keep = i;
  }
  if (keep != chunks_.size()) {
    std::swap(chunks_[0], chunks_[keep]);
    chunks_.resize(1);
    chunks_[0].used = 0;
    free_ = chunks_[0].bytes.get();
    room_ = chunks_[0].size;
  } else {
    chunks_.clear();
    free_ = nullptr;
    room_ = 0;
  }
}

LexemeTally::LexemeTally(LexemeTally&&) noexcept = default;
LexemeTally& LexemeTally::operator=(LexemeTally&&) noexcept = default;
LexemeTally::~LexemeTally() = default;

// calloc: a large table comes from fresh pages that are already zero.
LexemeTally::Slots LexemeTally::newSlots(std::size_t n) {
  const std::size_t bytes = n * sizeof(std::uint64_t);
  constexpr std::size_t kHuge = std::size_t{1} << 21;
  if (bytes >= kHuge) {
    // Probes land anywhere in a large table: on huge pages they miss the TLB far less.
    void* p = std::aligned_alloc(kHuge, bytes);
    if (p == nullptr) throw std::bad_alloc();
    ::madvise(p, bytes, MADV_HUGEPAGE);
    std::memset(p, 0, bytes);
    return Slots(static_cast<std::uint64_t*>(p));
  }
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
  place(e, slot);
}

void LexemeTally::place(Entry* e, std::size_t slot) {
  slots_[slot] = reinterpret_cast<std::uintptr_t>(e) | tagOf(e->hash);
  if (++size_ * 4 > (mask_ + 1) * 3) grow();
}

void LexemeTally::findOwnChunks(OwnChunks& own) const {
  own.clear();
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    if (chunks_[i].alone)
      own.emplace_back(reinterpret_cast<const Entry*>(chunks_[i].bytes.get()), i);
  }
  std::sort(own.begin(), own.end());
}

// Looks the entry up in `own`, not in the chunks of `source`, which other threads may be
// taking chunks from meanwhile. The entry's slot in `source` is left as it is, cleared soon
// after with the rest.
bool LexemeTally::adopt(LexemeTally& source, const OwnChunks& own, const Entry& e,
                        std::size_t slot) {
  if (e.footprint() <= kChunk) return false;
  const auto it = std::lower_bound(own.begin(), own.end(), std::make_pair(&e, std::size_t{0}));
  if (it == own.end() || it->first != &e) return false;
  Chunk& c = source.chunks_[it->second];
  // After the current chunk, which then takes no more: entries stay in the order they came.
  chunks_.push_back(std::move(c));
  c = Chunk{nullptr, 0, 0, false};
  free_ = nullptr;
  room_ = 0;
  place(reinterpret_cast<Entry*>(chunks_.back().bytes.get()), slot);
  return true;
}

// A short key is the lexeme's text, padded with zero bytes. Its words come apart, not in a
// Key: so they are passed in registers.
void LexemeTally::insertShort(std::uint64_t a, std::uint64_t b, std::uint64_t sizeAndHash,
                              std::size_t slot) {
  const Key key{a, b, sizeAndHash};
  char text[kShort];
  std::memcpy(text, &a, 8);
  std::memcpy(text + 8, &b, 8);
  const std::size_t size = std::min<std::size_t>(sizeAndHash & ~kHighHalf, kShort);
  insert({text, size}, key, slot, 1);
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
    std::size_t size = chunks_.empty() ? kFirstChunk : std::min(chunks_.back().size * 2, kChunk);
    if (need > size / 4) size = need > kChunk / 4 ? std::max(need, size) : kChunk;
    char* bytes = static_cast<char*>(std::malloc(size));
    if (bytes == nullptr) throw std::bad_alloc();
    chunks_.push_back({std::unique_ptr<char[], FreeChunk>(bytes), size, 0, size > kChunk});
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

LexemeTally::Entry* LexemeTally::storeTaken(lexer::Bytes& spill, std::string_view s,
                                            const Key& key) {
  const bool isLong = s.size() >= longFrom_;
  const std::size_t head = sizeof(Entry) + (isLong ? sizeof(std::uint64_t) : 0);
  const std::size_t need = head + padded(s.size());
  chunks_.reserve(chunks_.size() + 1);
  // A large block is resized by remapping its pages; the text then moves up by the entry's
  // head, in place.
  char* const held = spill.release();
  auto* at = static_cast<char*>(std::realloc(held, need));
  if (at == nullptr) {
    std::free(held);
    throw std::bad_alloc();
  }
  if (reinterpret_cast<std::uintptr_t>(at) & kTagBits) {  // no room for tags
    std::free(at);
    throw std::bad_alloc();
  }
  std::memmove(at + head, at, s.size());
  auto* e = new (at)
      Entry{0, isLong ? Entry::kLong : static_cast<std::uint32_t>(s.size()), stored(key.hash)};
  if (isLong) {
    const std::uint64_t n = s.size();
    std::memcpy(at + sizeof(Entry), &n, sizeof n);
  }
  // After the current chunk, which then takes no more: entries stay in the order they came.
  chunks_.push_back({std::unique_ptr<char[], FreeChunk>(at), need, need, true});
  free_ = nullptr;
  room_ = 0;
  return e;
}

void LexemeTally::grow() {
  const std::size_t capacity = (mask_ + 1) * 2;
  // The stored half of the hash picks among at most 2^32 slots.
  if (capacity > (std::size_t{1} << 32)) throw std::bad_alloc();
  chunks_.reserve(chunks_.size() + 1);
  Slots fresh = newSlots(capacity);
  const std::size_t mask = capacity - 1;
  // The entries are walked in order, and each is placed kAhead entries after its slot was
  // fetched: the misses of a large table overlap.
  constexpr std::size_t kAhead = 16;
  Entry* waiting[kAhead];
  std::size_t taken = 0;
  const auto placeInFresh = [&](const Entry* e) {
    std::size_t j = indexOf(e->hash) & mask;
    while (fresh[j] != 0)
      j = (j + 1) & mask;
    fresh[j] = reinterpret_cast<std::uintptr_t>(e) | tagOf(e->hash);
  };
  for (const Chunk& c : chunks_) {
    for (std::size_t at = 0; at < c.used;) {
      Entry* e = reinterpret_cast<Entry*>(c.bytes.get() + at);
      __builtin_prefetch(&fresh[indexOf(e->hash) & mask], 1);
      Entry*& slot = waiting[taken % kAhead];
      if (taken >= kAhead) placeInFresh(slot);
      slot = e;
      ++taken;
      at += e->footprint();
    }
  }
  for (std::size_t i = taken > kAhead ? taken - kAhead : 0; i < taken; ++i)
    placeInFresh(waiting[i % kAhead]);
  const std::size_t had = (mask_ + 1) * sizeof(std::uint64_t);
  std::swap(slots_, fresh);
  mask_ = mask;
  reuseAsChunk(std::move(fresh), had);
}

void LexemeTally::reuseAsChunk(Slots old, std::size_t bytes) {
  // Smaller ones are not worth the room left unused in the current chunk.
  if (oldSlots_ == OldSlots::kFreed || bytes < kChunk) return;
  // After the current chunk, which then takes no more: entries stay in the order they came.
  chunks_.push_back({std::unique_ptr<char[], FreeChunk>(reinterpret_cast<char*>(old.release())),
                     bytes, 0, false});
  free_ = chunks_.back().bytes.get();
  room_ = bytes;
}

SharedTally::SharedTally(unsigned shards) {
  for (unsigned i = 0; i < shards; ++i)
    shards_.push_back(std::unique_ptr<Shard>(
        new Shard{{},
                  LexemeTally(LexemeTally::kLongFrom, std::size_t{1} << 8,
                              // Each shard would hold its last one partly unused.
                              LexemeTally::OldSlots::kFreed)}));
}

void SharedTally::gather(LexemeTally& local, Scratch& scratch) const {
  const unsigned n = shards();
  scratch.source = &local;
  local.findOwnChunks(scratch.own);
  // The entries, sorted by shard, each with its key.
  std::vector<std::size_t>& start = scratch.start;
  start.assign(n + 1, 0);
  local.forEachEntry([&](const LexemeTally::Entry& e) { ++start[partOf(e) + 1]; });
  for (unsigned i = 0; i < n; ++i)
    start[i + 1] += start[i];
  std::vector<const LexemeTally::Entry*>& items = scratch.items;
  items.resize(local.size());
  std::vector<std::size_t>& fill = scratch.fill;
  fill.assign(start.begin(), start.end() - 1);
  local.forEachEntry([&](const LexemeTally::Entry& e) { items[fill[partOf(e)]++] = &e; });
}

void SharedTally::addGathered(unsigned shard, const Scratch& scratch) {
  const LexemeTally::Entry* const* items = scratch.items.data();
  shards_[shard]->tally.addEntries(*scratch.source, scratch.own, items + scratch.start[shard],
                                   items + scratch.start[shard + 1]);
}

void SharedTally::drain(LexemeTally& local, Scratch& scratch) {
  const unsigned n = shards();
  gather(local, scratch);
  const std::vector<std::size_t>& start = scratch.start;
  // Shards that another thread holds are passed over and come back later.
  std::vector<unsigned>& pending = scratch.pending;
  pending.clear();
  static std::atomic<unsigned> turn{0};
  const unsigned first = turn++;
  for (unsigned j = 0; j < n; ++j) {
    const unsigned i = (first + j) % n;
    if (start[i] != start[i + 1]) pending.push_back(i);
  }
  while (!pending.empty()) {
    std::size_t left = 0;
    for (const unsigned i : pending) {
      std::unique_lock<std::mutex> hold(shards_[i]->lock, std::try_to_lock);
      if (hold.owns_lock()) {
        addGathered(i, scratch);
      } else {
        pending[left++] = i;
      }
    }
    if (left == pending.size()) {
      // Every shard left was busy: wait for one.
      std::lock_guard<std::mutex> hold(shards_[pending[0]]->lock);
      addGathered(pending[0], scratch);
      pending.erase(pending.begin());
      continue;
    }
    pending.resize(left);
  }
  local.clear();
}

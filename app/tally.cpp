#include "app/tally.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <utility>

namespace {

// The arena grows in chunks that double from kFirstChunk to kChunk: a tally with few entries,
// such as each of a shared tally's shards, stays small.
constexpr std::size_t kFirstChunk = std::size_t{1} << 12;
constexpr std::size_t kChunk = std::size_t{1} << 18;
constexpr std::size_t kHugePage = std::size_t{1} << 21;
constexpr std::size_t kAlign = alignof(std::int64_t);

// `bytes` on huge pages, where the system has them; null if they cannot be had.
void* hugePages(std::size_t bytes) {
  void* const p = std::aligned_alloc(kHugePage, bytes);
  if (p != nullptr) ::madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

std::size_t padded(std::size_t n) {
  if (n <= 8) return 8;
  if (n <= 16) return 16;
  return (n + kAlign - 1) & ~(kAlign - 1);
}

}  // namespace

const char* LexemeTally::Entry::bytes() const {
  const auto* at = reinterpret_cast<const char*>(this);
  return at + (isShort() ? sizeof(Entry) : sizeof(Wide));
}

std::string_view LexemeTally::Entry::wideText() const {
  const char* base = bytes();
  const Wide& w = wide(*this);
  if (w.size != Wide::kLong) return {base, w.size};
  std::uint64_t n;
  std::memcpy(&n, base, sizeof n);
  return {base + sizeof n, static_cast<std::size_t>(n)};
}

std::size_t LexemeTally::Entry::wideFootprint() const {
  const Wide& w = wide(*this);
  if (w.size != Wide::kLong) return sizeof(Wide) + padded(w.size);
  return sizeof(Wide) + sizeof(std::uint64_t) + padded(text().size());
}

void LexemeTally::Free::operator()(std::uint64_t* p) const {
  std::free(p);
}

void LexemeTally::FreeChunk::operator()(char* p) const {
  std::free(p);
}

bool LexemeTally::takesOwnChunk(std::size_t size) {
  return sizeof(Wide) + padded(size) > kChunk;
}

LexemeTally::LexemeTally(std::size_t longFrom, std::size_t initialSlots, std::size_t hugeFrom)
    : longFrom_(std::min(std::max(longFrom, kShort + 1), kLongFrom)),
      hugeFrom_(hugeFrom),
      slots_(newSlots(initialSlots)),
      mask_(initialSlots - 1) {}

void LexemeTally::clear() {
  std::memset(slots_.get(), 0, (mask_ + 1) * sizeof(std::uint64_t));
  size_ = 0;
  // The ordinary chunks are kept, emptied, and filled again in order: a tally cleared again and
  // again neither asks the allocator, which every thread shares, for memory, nor faults in
  // fresh pages.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    if (chunks_[i].bytes != nullptr && !chunks_[i].alone && chunks_[i].size <= kChunk) {
      chunks_[i].used = 0;
      std::swap(chunks_[kept++], chunks_[i]);
    }
  }
  chunks_.resize(kept);
  filling_ = 0;
  free_ = nullptr;
  room_ = 0;
}

// The chunks after the one being filled are those that clear() kept, all empty.
void LexemeTally::fillNext(std::size_t need) {
  for (std::size_t i = filling_; i < chunks_.size(); ++i) {
    if (chunks_[i].size >= need) {
      filling_ = i + 1;
      free_ = chunks_[i].bytes.get();
      room_ = chunks_[i].size;
      return;
    }
  }
  std::size_t size = chunks_.empty() ? kFirstChunk : std::min(chunks_.back().size * 2, kChunk);
  if (need > size / 4) size = need > kChunk / 4 ? std::max(need, size) : kChunk;
  chunks_.reserve(chunks_.size() + 1);
  std::size_t held = 0;
  if (hugeFrom_ != kNoHugePages) {
    for (const Chunk& c : chunks_)
      held += c.size;
  }
  const bool alone = size > kChunk;
  char* bytes;
  if (size == kChunk && held >= hugeFrom_) {
    size = kHugePage;
    bytes = static_cast<char*>(hugePages(kHugePage));
  } else {
    bytes = static_cast<char*>(std::malloc(size));
  }
  if (bytes == nullptr) throw std::bad_alloc();
  fillLast({std::unique_ptr<char[], FreeChunk>(bytes), size, 0, alone});
}

void LexemeTally::fillLast(Chunk&& c) {
  chunks_.push_back(std::move(c));
  filling_ = chunks_.size();
  free_ = chunks_.back().bytes.get() + chunks_.back().used;
  room_ = chunks_.back().size - chunks_.back().used;
}

LexemeTally::LexemeTally(LexemeTally&&) noexcept = default;
LexemeTally& LexemeTally::operator=(LexemeTally&&) noexcept = default;
LexemeTally::~LexemeTally() = default;

// calloc: a large table comes from fresh pages that are already zero.
LexemeTally::Slots LexemeTally::newSlots(std::size_t n) {
  const std::size_t bytes = n * sizeof(std::uint64_t);
  if (bytes >= kHugePage) {
    // Probes land anywhere in a large table: on huge pages they miss the TLB far less.
    void* p = hugePages(bytes);
    if (p == nullptr) throw std::bad_alloc();
    std::memset(p, 0, bytes);
    return Slots(static_cast<std::uint64_t*>(p));
  }
  void* p = std::calloc(n, sizeof(std::uint64_t));
  if (p == nullptr) throw std::bad_alloc();
  return Slots(static_cast<std::uint64_t*>(p));
}

void LexemeTally::insert(std::string_view s, const Key& key, std::size_t slot, std::int64_t times) {
  place(store(s, key, times), slot, key.hash);
}

void LexemeTally::place(Entry* e, std::size_t slot, std::uint64_t hash) {
  slots_[slot] = reinterpret_cast<std::uintptr_t>(e) | tagOf(stored(hash));
  if (++size_ * 4 > (mask_ + 1) * 3) grow();
}

void LexemeTally::gather(unsigned parts, Gathered& into) {
  into.source_ = this;
  into.own_.clear();
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    if (chunks_[i].alone)
      into.own_.emplace_back(reinterpret_cast<const Entry*>(chunks_[i].bytes.get()), i);
  }
  std::sort(into.own_.begin(), into.own_.end());
  std::vector<std::size_t>& start = into.start_;
  start.assign(parts + 1, 0);
  std::vector<std::uint32_t>& hashes = into.hashes_;
  hashes.resize(size_);
  std::size_t i = 0;
  forEachEntry([&](const Entry& e) {
    const std::uint32_t h = stored(keyOfEntry(e).hash);
    hashes[i++] = h;
    ++start[partOf(h, parts) + 1];
  });
  for (unsigned p = 0; p < parts; ++p)
    start[p + 1] += start[p];
  into.items_.resize(size_);
  into.fill_.assign(start.begin(), start.end() - 1);
  i = 0;
  forEachEntry([&](const Entry& e) {
    const std::uint32_t h = hashes[i++];
    into.items_[into.fill_[partOf(h, parts)]++] = {&e, h};
  });
}

void LexemeTally::add(const Gathered& g, unsigned part) {
  using Item = Gathered::Item;
  const Item* const from = g.items_.data() + g.start_[part];
  const Item* const to = g.items_.data() + g.start_[part + 1];
  // The slots and the entries added kAhead on, and the entries those slots point to half as
  // far on, are fetched ahead: their cache misses, mostly to lines another thread wrote last,
  // overlap.
  constexpr std::ptrdiff_t kAhead = 16;
  for (const Item* it = from; it != to; ++it) {
    if (to - it > kAhead) {
      __builtin_prefetch(it[kAhead].entry);
      __builtin_prefetch(&slots_[slotOf(it[kAhead].hash)]);
    }
    if (to - it > kAhead / 2) __builtin_prefetch(entryOf(slots_[slotOf(it[kAhead / 2].hash)]), 1);
    const Entry& e = *it->entry;
    const std::string_view text = e.text();
    const Key key = keyOfEntry(e, it->hash);
    const Found f = find(key.hash, [&](const Entry& have) { return matches(have, text, key); });
    if (f.entry != nullptr) {
      f.entry->add(e.count());
    } else if (!adopt(g, e, key.hash, f.slot)) {
      insert(text, key, f.slot, e.count());
    }
  }
}

// Looks the entry up in g's own chunks, not in the chunks of its source, which other threads may
// be taking chunks from meanwhile. The entry's slot in the source is left as it is, cleared soon
// after with the rest.
bool LexemeTally::adopt(const Gathered& g, const Entry& e, std::uint64_t hash, std::size_t slot) {
  if (e.footprint() <= kChunk) return false;
  const Gathered::OwnChunks& own = g.own_;
  const auto it = std::lower_bound(own.begin(), own.end(), std::make_pair(&e, std::size_t{0}));
  if (it == own.end() || it->first != &e) return false;
  Chunk& c = g.source_->chunks_[it->second];
  fillLast(std::move(c));
  c = Chunk{nullptr, 0, 0, false};
  place(reinterpret_cast<Entry*>(chunks_.back().bytes.get()), slot, hash);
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
  const Key key = hasher_.keyOf(lexeme);
  const Found f = find(key.hash, [&](const Entry& e) { return matches(e, lexeme, key); });
  return f.entry == nullptr ? 0 : f.entry->count();
}

LexemeTally::Entry* LexemeTally::store(std::string_view s, const Key& key, std::int64_t times) {
  const bool isLong = s.size() >= longFrom_;
  const std::size_t need = headSize(s.size(), isLong) + padded(s.size());
  // The current chunk stays as it is: entries are walked chunk by chunk.
  if (need > room_) fillNext(need);
  char* at = free_;
  if (reinterpret_cast<std::uintptr_t>(at) & kTagBits) throw std::bad_alloc();  // no room for tags
  free_ += need;
  room_ -= need;
  chunks_[filling_ - 1].used += need;
  char* const text = makeHead(at, s.size(), isLong, key.hash, times);
  if (s.size() <= kShort) {
    // The key's words are the text with zero padding, which the comparison relies on.
    std::memcpy(text, &key.a, 8);
    if (s.size() > 8) std::memcpy(text + 8, &key.b, 8);
  } else {
    std::memcpy(text, s.data(), s.size());
  }
  return reinterpret_cast<Entry*>(at);
}

std::size_t LexemeTally::headSize(std::size_t size, bool isLong) {
  return (size <= kShort ? sizeof(Entry) : sizeof(Wide)) + (isLong ? sizeof(std::uint64_t) : 0);
}

char* LexemeTally::makeHead(char* at, std::size_t size, bool isLong, std::uint64_t hash,
                            std::int64_t times) {
  const std::uint64_t count = static_cast<std::uint64_t>(times) * Entry::kOne;
  if (size <= kShort) {
    new (at) Entry{count | size};
    return at + sizeof(Entry);
  }
  new (at) Wide{{count | Entry::kWide},
                isLong ? Wide::kLong : static_cast<std::uint32_t>(size),
                stored(hash)};
  char* text = at + sizeof(Wide);
  if (isLong) {
    const std::uint64_t n = size;
    std::memcpy(text, &n, sizeof n);
    text += sizeof n;
  }
  return text;
}

LexemeTally::Entry* LexemeTally::storeTaken(lexer::Bytes& spill, std::string_view s, const Key& key,
                                            std::int64_t times) {
  const bool isLong = s.size() >= longFrom_;
  const std::size_t head = headSize(s.size(), isLong);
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
  makeHead(at, s.size(), isLong, key.hash, times);
  fillLast({std::unique_ptr<char[], FreeChunk>(at), need, need, true});
  return reinterpret_cast<Entry*>(at);
}

void LexemeTally::grow() {
  const std::size_t capacity = (mask_ + 1) * 2;
  // The stored half of the hash picks among at most 2^32 slots.
  if (capacity > (std::size_t{1} << 32)) throw std::bad_alloc();
  chunks_.reserve(chunks_.size() + 1);
  Slots old = newSlots(capacity);
  std::swap(slots_, old);
  const std::size_t had = (mask_ + 1) * sizeof(std::uint64_t);
  mask_ = capacity - 1;
  // The entries are walked in order, and each is placed kAhead entries after its slot was
  // fetched: the misses of a large table overlap (16 ahead left 4M distinct identifiers 10%
  // slower on one core: a placement takes far less than a miss). No entry is the same as
  // another.
  constexpr std::size_t kAhead = 64;
  struct Waiting {
    const Entry* entry;
    std::uint64_t hash;
  };
  Waiting waiting[kAhead];
  std::size_t taken = 0;
  const auto placeAgain = [&](const Waiting& w) {
    const std::size_t slot = find(w.hash, [](const Entry&) { return false; }).slot;
    slots_[slot] = reinterpret_cast<std::uintptr_t>(w.entry) | tagOf(stored(w.hash));
  };
  forEachEntry([&](const Entry& e) {
    const std::uint64_t hash = keyOfEntry(e).hash;
    __builtin_prefetch(&slots_[firstSlot(hash)], 1);
    Waiting& slot = waiting[taken % kAhead];
    if (taken >= kAhead) placeAgain(slot);
    slot = {&e, hash};
    ++taken;
  });
  for (std::size_t i = taken > kAhead ? taken - kAhead : 0; i < taken; ++i)
    placeAgain(waiting[i % kAhead]);
  reuseAsChunk(std::move(old), had);
}

void LexemeTally::reuseAsChunk(Slots old, std::size_t bytes) {
  if (bytes < kChunk) return;
  Chunk c{std::unique_ptr<char[], FreeChunk>(reinterpret_cast<char*>(old.release())), bytes, 0,
          false};
  // A huge page is held whole once touched: the current chunk is then filled to its end first.
  // The rest of a smaller one has likely never been touched, and costs nothing left unused.
  if (filling_ > 0 && chunks_[filling_ - 1].size == kHugePage) {
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(filling_), std::move(c));
  } else {
    fillLast(std::move(c));
  }
}

SharedTally::SharedTally(unsigned shards) {
  for (unsigned i = 0; i < shards; ++i)
    shards_.push_back(std::unique_ptr<Shard>(
        new Shard{{}, LexemeTally(LexemeTally::kLongFrom, std::size_t{1} << 8)}));
}

void SharedTally::drain(LexemeTally& local, LexemeTally::Gathered& scratch) {
  const unsigned n = shards();
  gather(local, scratch);
  // Shards that another thread holds are passed over and come back later; each thread starts
  // at another shard.
  std::vector<unsigned> pending;
  pending.reserve(n);
  static std::atomic<unsigned> turn{0};
  const unsigned first = turn++;
  for (unsigned j = 0; j < n; ++j) {
    const unsigned i = (first + j) % n;
    if (!scratch.empty(i)) pending.push_back(i);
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

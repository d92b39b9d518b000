#ifndef LEXER_APP_TALLY_H
#define LEXER_APP_TALLY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "scanner/block.h"
#include "token/kinds.h"
#include "token/token.h"

// How many tokens of each countable kind were seen, indexed by kind. A kind that never
// occurred has count 0.
using TokenCounts = std::array<std::int64_t, lexer::kCounted>;

// Occurrences of each distinct lexeme: an open-addressing hash table whose slots hold a
// pointer to the entry and the top 16 bits of its hash, over an arena that holds each distinct
// lexeme once, with its count and the high half of its hash beside it. A probe reads one slot array
// line unless its tag matches; growing walks the arena in order and reads no lexeme's text.
class LexemeTally {
  struct Key;

 public:
  // Lexemes of `longFrom` bytes or more store their size in 64 bits; longFrom is at least
  // 17 (a short lexeme is never long) and at most 2^32 - 1 (a size field's largest value
  // marks the long form). Only tests set it.
  static constexpr std::size_t kLongFrom = 0xffffffffu;
  // Large enough for most programs never to grow: calloc hands out untouched zero pages, so an
  // unused part costs no memory.
  static constexpr std::size_t kInitialSlots = std::size_t{1} << 16;
  // What becomes of the slot array that the table grows out of. Reused, it is the arena's next
  // chunk, already paged in: fewer fresh pages, which are costly to fault in, but up to its
  // size held unused. Freed, it goes back to the system.
  enum class OldSlots { kReused, kFreed };
  // `initialSlots` is a power of two.
  explicit LexemeTally(std::size_t longFrom = kLongFrom, std::size_t initialSlots = kInitialSlots,
                       OldSlots oldSlots = OldSlots::kReused);
  LexemeTally(const LexemeTally&) = delete;
  LexemeTally& operator=(const LexemeTally&) = delete;
  LexemeTally(LexemeTally&&) noexcept;
  LexemeTally& operator=(LexemeTally&&) noexcept;
  ~LexemeTally();

  // Adds `times` occurrences of `lexeme` (copied if new).
  void add(std::string_view lexeme, std::int64_t times = 1) { add(lexeme, keyOf(lexeme), times); }
  // The same for a token's lexeme, whose padding lets it be read a word at a time.
  void add(const lexer::BlockToken& token) { add(token.lexeme(), keyOfPadded(token.lexeme()), 1); }
  // The same, where `spill`, if not null, holds the lexeme and nothing else: a lexeme new here
  // that takes a chunk of its own is stored in the spill's memory, which it takes, not copied.
  // The token's lexeme is then no longer valid.
  void add(const lexer::BlockToken& token, lexer::Bytes* spill) {
    if (spill == nullptr || !takesOwnChunk(token.lexeme().size())) {
      add(token);
      return;
    }
    const std::string_view s = token.lexeme();
    const Key key = keyOf(s);
    add(s, key, 1, [&](std::size_t slot) {
      Entry* e = storeTaken(*spill, s, key);
      e->count = 1;
      place(e, slot);
    });
  }

  // Lexemes of up to kShort bytes can be held as a Short.
  static constexpr std::size_t kShort = 16;
  static bool isShort(std::string_view lexeme) { return lexeme.size() <= kShort; }

  // A short lexeme by value, with what a probe for it needs: its bytes as two words padded
  // with zero bytes, and one word with its size in the low half and, in the high half, the
  // half of its hash that picks its slot and tags it. It points at nothing, so it stays good
  // when the text it was made from is gone.
  class alignas(32) Short {
   public:
    Short() = default;

   private:
    friend class LexemeTally;
    Key key() const { return {a_, b_, sizeAndHash_}; }
    std::uint64_t a_ = 0;
    std::uint64_t b_ = 0;
    std::uint64_t sizeAndHash_ = 0;
  };
  // The lexeme of a token that isShort.
  Short shortOf(const lexer::BlockToken& token) const {
    const std::string_view s = token.lexeme();
    const Key k = keyOfPadded(s);
    Short r;
    r.a_ = k.a;
    r.b_ = k.b;
    r.sizeAndHash_ = (k.hash & kHighHalf) | s.size();
    return r;
  }
  // Starts fetching the slot a probe for `s` reads first.
  void fetchSlot(const Short& s) const {
    __builtin_prefetch(&slots_[indexOf(stored(s.sizeAndHash_)) & mask_]);
  }
  // Starts fetching the entry that slot points to, if any: best once the slot has come in.
  void fetchEntry(const Short& s) const {
    __builtin_prefetch(entryOf(slots_[indexOf(stored(s.sizeAndHash_)) & mask_]));
  }
  // Adds one occurrence of `s`. The low half of a key's hash is never read: a short key's
  // size can stand there.
  void add(const Short& s) {
    const Key key = s.key();
    for (std::size_t i = indexOf(stored(key.hash)) & mask_;; i = (i + 1) & mask_) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) {
        insertShort(key.a, key.b, key.hash, i);
        return;
      }
      if (((slot ^ key.hash) & kTagBits) == 0) {
        Entry* e = entryOf(slot);
        if (matchesShort(*e, key, key.hash)) {
          ++e->count;
          return;
        }
      }
    }
  }

  // The count of `lexeme`, 0 if absent.
  std::int64_t count(std::string_view lexeme) const;

  std::size_t size() const { return size_; }

  // Which of `parts` parts of the hash space `lexeme` lies in: the same in every tally of the
  // run.
  static unsigned partOf(std::uint32_t storedHash, unsigned parts) {
    return static_cast<unsigned>((static_cast<std::uint64_t>(storedHash) * parts) >> 32);
  }
  // Calls f(part, lexeme, count) for every entry, with the entry's part of `parts`.
  template <typename F>
  void forEachWithPart(unsigned parts, F&& f) const {
    forEachEntry([&](const Entry& e) { f(partOf(e.hash, parts), e.text(), e.count); });
  }

  // Forgets every entry; keeps the table's size and one block of the arena.
  void clear();

  // Calls f(lexeme, count) for every entry, in the order they were first added.
  template <typename F>
  void forEach(F&& f) const {
    forEachEntry([&f](const Entry& e) { f(e.text(), e.count); });
  }

 private:
  friend class SharedTally;
  struct Entry;

  // The entries that have a chunk of their own, each with its chunk's place in chunks_,
  // sorted by address.
  using OwnChunks = std::vector<std::pair<const Entry*, std::size_t>>;
  void findOwnChunks(OwnChunks& own) const;

  // Adds the count of each entry of `source`, another tally of the run, the slots of the
  // entries kAhead on and the entries those slots point to half as far on fetched ahead: their
  // cache misses, mostly to lines another thread wrote last, overlap. An entry new here that
  // has a chunk of its own in `source` moves here with its chunk, uncopied: `source` then no
  // longer holds it, and each such entry may be moved by one thread while others move the rest.
  void addEntries(LexemeTally& source, const OwnChunks& own, const Entry* const* from,
                  const Entry* const* to) {
    constexpr std::ptrdiff_t kAhead = 16;
    for (const Entry* const* it = from; it != to; ++it) {
      if (to - it > kAhead) __builtin_prefetch(&slots_[indexOf(it[kAhead]->hash) & mask_]);
      if (to - it > kAhead / 2)
        __builtin_prefetch(entryOf(slots_[indexOf(it[kAhead / 2]->hash) & mask_]), 1);
      const Entry& e = **it;
      const std::string_view text = e.text();
      const Key key = keyOfEntry(e);
      add(text, key, e.count, [&](std::size_t slot) {
        if (!adopt(source, own, e, slot)) insert(text, key, slot, e.count);
      });
    }
  }

  template <typename F>
  void forEachEntry(F&& f) const {
    for (const Chunk& c : chunks_) {
      for (std::size_t at = 0; at < c.used;) {
        const Entry* e = reinterpret_cast<const Entry*>(c.bytes.get() + at);
        f(*e);
        at += e->footprint();
      }
    }
  }

  void add(std::string_view lexeme, const Key& key, std::int64_t times) {
    add(lexeme, key, times, [&](std::size_t slot) { insert(lexeme, key, slot, times); });
  }
  // The same, with `insertAt(slot)` to put a lexeme not yet here into the free slot found.
  template <typename Insert>
  void add(std::string_view lexeme, const Key& key, std::int64_t times, Insert&& insertAt) {
    for (std::size_t i = indexOf(stored(key.hash)) & mask_;; i = (i + 1) & mask_) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) {
        insertAt(i);
        return;
      }
      if (((slot ^ key.hash) & kTagBits) == 0) {
        Entry* e = entryOf(slot);
        if (matches(*e, lexeme, key)) {
          e->count += times;
          return;
        }
      }
    }
  }

  struct Entry {
    std::int64_t count;
    std::uint32_t size;  // kLong: the size is the std::uint64_t after the entry
    std::uint32_t hash;  // the high half of the lexeme's hash: its low bits pick the slot
    static constexpr std::uint32_t kLong = 0xffffffffu;
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
    std::string_view text() const;
    std::size_t footprint() const;  // bytes in the arena, to the next entry
  };
  static_assert(offsetof(Entry, hash) == offsetof(Entry, size) + 4 && sizeof(Entry) == 16);

  // A lexeme of up to kShort bytes is also read as two words: its bytes in order, then zero
  // bytes. Stored, it is padded with zero bytes to 8 or 16, so that it is compared with one
  // or two loads and no memcmp.
  struct Key {
    std::uint64_t a;
    std::uint64_t b;
    std::uint64_t hash;
  };
  static constexpr std::uint64_t kTagBits = 0xffffull << 48;
  static constexpr std::uint64_t kHighHalf = 0xffffffffull << 32;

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
  // The half of the hash that an entry keeps, the slot it starts from, and the tag its slot
  // holds: all three made from the entry alone when the table grows.
  static std::uint32_t stored(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
  static std::size_t indexOf(std::uint32_t stored) { return stored; }
  static std::uint64_t tagOf(std::uint32_t stored) {
    return (static_cast<std::uint64_t>(stored) << 32) & kTagBits;
  }
  static Entry* entryOf(std::uint64_t slot) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a slot holds the tag beside the pointer
    return reinterpret_cast<Entry*>(static_cast<std::uintptr_t>(slot & ~kTagBits));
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
    k.hash = hashShort(k, n);
    return k;
  }
  // The same key, read as two whole words and masked: kShort bytes after the lexeme's start
  // must be readable.
  Key keyOfPadded(std::string_view s) const {
    const std::size_t n = s.size();
    if (n > kShort) return keyOf(s);
    Key k{load64(s.data()) & kLowBytes[n < 8 ? n : 8],
          load64(s.data() + 8) & kLowBytes[n > 8 ? n - 8 : 0], 0};
    k.hash = hashShort(k, n);
    return k;
  }
  // The key of an entry, made from what it holds: its stored half of the hash, which is all
  // that is read of a key's hash, and for a short lexeme its padded words.
  static Key keyOfEntry(const Entry& e) {
    const std::uint64_t hash = std::uint64_t{e.hash} << 32;
    static_assert(Entry::kLong > kShort);
    if (e.size > kShort) return {0, 0, hash};
    return {load64(e.bytes()), e.size > 8 ? load64(e.bytes() + 8) : 0, hash};
  }
  std::uint64_t hashShort(const Key& k, std::size_t n) const {
    return mix(k.a ^ seed_, k.b ^ (n * 0x9e3779b97f4a7c15ull) ^ 0xe7037ed1a0b428dbull);
  }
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

  // Whether `e` holds the short lexeme of `key` whose size and stored hash are `sizeAndHash`.
  static bool matchesShort(const Entry& e, const Key& key, std::uint64_t sizeAndHash) {
    // The size and the hash, side by side, compared as one word.
    std::uint64_t have;
    std::memcpy(&have, &e.size, sizeof have);
    return have == sizeAndHash && load64(e.bytes()) == key.a &&
           ((sizeAndHash & ~kHighHalf) <= 8 || load64(e.bytes() + 8) == key.b);
  }
  bool matches(const Entry& e, std::string_view s, const Key& key) const {
    if (s.size() <= kShort) return matchesShort(e, key, s.size() | (key.hash & kHighHalf));
    if (e.hash != stored(key.hash)) return false;
    if (e.size == Entry::kLong) return e.text() == s;
    return e.size == s.size() && std::memcmp(e.bytes(), s.data(), s.size()) == 0;
  }

  std::uint64_t hashLong(std::string_view s) const;
  void insert(std::string_view s, const Key& key, std::size_t slot, std::int64_t times);
  void place(Entry* e, std::size_t slot);
  bool adopt(LexemeTally& source, const OwnChunks& own, const Entry& e, std::size_t slot);
  void insertShort(std::uint64_t a, std::uint64_t b, std::uint64_t sizeAndHash, std::size_t slot);
  Entry* store(std::string_view s, const Key& key);
  // The entry of `s` made in the memory of `spill`, which holds s alone, in a chunk of its own.
  Entry* storeTaken(lexer::Bytes& spill, std::string_view s, const Key& key);
  // Whether an entry of a lexeme of `size` bytes has a chunk to itself.
  static bool takesOwnChunk(std::size_t size);
  void grow();

  std::uint64_t seed_;
  std::size_t longFrom_;
  OldSlots oldSlots_;
  struct Free {
    void operator()(std::uint64_t* p) const;
  };
  using Slots = std::unique_ptr<std::uint64_t[], Free>;
  static Slots newSlots(std::size_t n);
  // Makes the memory of a slot array that the table has grown out of the arena's next chunk:
  // it is paged in already, and the arena would otherwise ask the system for fresh pages.
  void reuseAsChunk(Slots old, std::size_t bytes);

  Slots slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  struct FreeChunk {
    void operator()(char* p) const;
  };
  struct Chunk {
    std::unique_ptr<char[], FreeChunk> bytes;
    std::size_t size;
    std::size_t used;
    bool alone;  // holds one entry larger than an ordinary chunk, and nothing else
  };
  std::vector<Chunk> chunks_;
  char* free_ = nullptr;
  std::size_t room_ = 0;
};

// A tally shared by threads: shards by part of the hash space, each with its own lock. Threads
// count in tallies of their own and now and then move what they counted here.
class SharedTally {
 public:
  explicit SharedTally(unsigned shards);

  // What a thread keeps from one drain to the next, to spare allocations: the entries of its
  // tally by shard, and the tally they are in with those of its entries that have a chunk of
  // their own.
  struct Scratch {
    std::vector<std::size_t> start;
    std::vector<std::size_t> fill;
    std::vector<const LexemeTally::Entry*> items;
    std::vector<unsigned> pending;
    LexemeTally* source = nullptr;
    LexemeTally::OwnChunks own;
  };

  // Adds every entry of `local` here, then clears `local`.
  void drain(LexemeTally& local, Scratch& scratch);
  // Puts the entries of `local` into `scratch`, by shard, for addGathered(), which may take
  // the largest lexemes' memory from `local`: until they are added, `local` must not change.
  void gather(LexemeTally& local, Scratch& scratch) const;
  // Adds what gather() put into `scratch` for `shard`. The caller alone may touch the shard
  // meanwhile: it takes no lock.
  void addGathered(unsigned shard, const Scratch& scratch);

  unsigned shards() const { return static_cast<unsigned>(shards_.size()); }
  const LexemeTally& shard(unsigned i) const { return shards_[i]->tally; }

 private:
  unsigned partOf(const LexemeTally::Entry& e) const {
    return LexemeTally::partOf(e.hash, shards());
  }

  struct Shard {
    std::mutex lock;
    LexemeTally tally;
  };
  std::vector<std::unique_ptr<Shard>> shards_;
};

#endif

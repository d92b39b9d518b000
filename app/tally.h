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

#include "app/lexeme_key.h"
#include "scanner/block.h"
#include "token/kinds.h"
#include "token/token.h"

// How many tokens of each countable kind were seen, indexed by kind. A kind that never
// occurred has count 0.
using TokenCounts = std::array<std::int64_t, lexer::kCounted>;

// Occurrences of each distinct lexeme: an open-addressing hash table whose slots hold a
// pointer to the entry and the top 16 bits of its hash, over an arena that holds each distinct
// lexeme once, with its count beside it, and for a lexeme longer than kShort the high half of
// its hash. A probe reads one slot array line unless its tag matches; growing walks the arena
// in order and reads no long lexeme's text: a short one's hash is made again from its words.
class LexemeTally {
  struct Entry;
  using Key = LexemeKey;

 public:
  // Lexemes of `longFrom` bytes or more store their size in 64 bits; longFrom is at least
  // 17 (a short lexeme is never long) and at most 2^32 - 1 (a size field's largest value
  // marks the long form). Only tests set it.
  static constexpr std::size_t kLongFrom = 0xffffffffu;
  // Large enough for most programs never to grow: calloc hands out untouched zero pages, so an
  // unused part costs no memory.
  static constexpr std::size_t kInitialSlots = std::size_t{1} << 16;
  static constexpr std::size_t kNoHugePages = ~std::size_t{0};
  // `initialSlots` is a power of two. Once the arena holds `hugeFrom` bytes, it grows in chunks
  // of one huge page each, the last of which may be held mostly unused: on small pages, a probe
  // in a large tally misses the TLB as it reads an entry, and each page is faulted in apart. A
  // tally of which a run holds many, such as a shard, takes none.
  explicit LexemeTally(std::size_t longFrom = kLongFrom, std::size_t initialSlots = kInitialSlots,
                       std::size_t hugeFrom = kNoHugePages);
  LexemeTally(const LexemeTally&) = delete;
  LexemeTally& operator=(const LexemeTally&) = delete;
  LexemeTally(LexemeTally&&) noexcept;
  LexemeTally& operator=(LexemeTally&&) noexcept;
  ~LexemeTally();

  // Adds `times` occurrences of `lexeme` (copied if new).
  void add(std::string_view lexeme, std::int64_t times = 1) {
    add(lexeme, hasher_.keyOf(lexeme), times);
  }
  // The same for a token's lexeme, whose padding lets it be read a word at a time; true if it
  // is new here.
  bool add(const lexer::BlockToken& token) {
    return add(token.lexeme(), hasher_.keyOfPadded(token.lexeme()), 1);
  }
  // The same, where `spill`, if not null, holds the lexeme and nothing else: a lexeme new here
  // that takes a chunk of its own is stored in the spill's memory, which it takes, not copied.
  // The token's lexeme is then no longer valid.
  bool add(const lexer::BlockToken& token, lexer::Bytes* spill) {
    if (spill == nullptr || !takesOwnChunk(token.lexeme().size())) return add(token);
    const std::string_view s = token.lexeme();
    const Key key = hasher_.keyOf(s);
    const Found f = find(key.hash, [&](const Entry& e) { return matches(e, s, key); });
    if (f.entry != nullptr) {
      f.entry->add(1);
      return false;
    }
    place(storeTaken(*spill, s, key, 1), f.slot, key.hash);
    return true;
  }

  // Lexemes of up to kShort bytes can be held as a Short.
  static constexpr std::size_t kShort = LexemeKey::kShort;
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
    std::uint64_t a_ = 0;
    std::uint64_t b_ = 0;
    std::uint64_t sizeAndHash_ = 0;
  };
  // The lexeme of a token that isShort.
  Short shortOf(const lexer::BlockToken& token) const {
    const std::string_view s = token.lexeme();
    const Key k = hasher_.keyOfPadded(s);
    Short r;
    r.a_ = k.a;
    r.b_ = k.b;
    r.sizeAndHash_ = (k.hash & kHighHalf) | s.size();
    return r;
  }
  // Starts fetching the slot a probe for `s` reads first.
  void fetchSlot(const Short& s) const { __builtin_prefetch(&slots_[firstSlot(s.sizeAndHash_)]); }
  // Starts fetching the entry that slot points to, if any: best once the slot has come in.
  void fetchEntry(const Short& s) const {
    __builtin_prefetch(entryOf(slots_[firstSlot(s.sizeAndHash_)]));
  }
  // Adds one occurrence of `s`; true if it is new here.
  bool add(const Short& s) {
    const std::uint64_t sizeAndHash = s.sizeAndHash_;
    const Found f =
        find(sizeAndHash, [&](const Entry& e) { return matchesShort(e, s.a_, s.b_, sizeAndHash); });
    if (f.entry != nullptr) {
      f.entry->add(1);
      return false;
    }
    insertShort(s.a_, s.b_, sizeAndHash, f.slot);
    return true;
  }

  // A lexeme longer than kShort with its key, for a probe made later: what a look-ahead holds
  // of a lexeme whose text it keeps itself.
  LexemeKey keyOf(std::string_view lexeme) const { return hasher_.keyOf(lexeme); }
  // Starts fetching the slot a probe for `key` reads first; then, once it has come in, the
  // entry it points to, if any.
  void fetchSlot(const LexemeKey& key) const { __builtin_prefetch(&slots_[firstSlot(key.hash)]); }
  void fetchEntry(const LexemeKey& key) const {
    __builtin_prefetch(entryOf(slots_[firstSlot(key.hash)]));
  }
  // Adds one occurrence of `lexeme`, whose key is `key` (keyOf); true if it is new here.
  bool add(std::string_view lexeme, const LexemeKey& key) { return add(lexeme, key, 1); }

  // The count of `lexeme`, 0 if absent.
  std::int64_t count(std::string_view lexeme) const;

  std::size_t size() const { return size_; }

  // The entries of a tally put in order by part of the hash space, as gather() leaves them: what
  // a tally hands to others of the run, which add them part by part (add(const Gathered&,
  // unsigned)), no hash computed again. Kept from one gather to the next, it spares
  // allocations.
  class Gathered {
   public:
    Gathered() = default;
    // Whether part `part` holds no entry.
    bool empty(unsigned part) const { return start_[part] == start_[part + 1]; }

   private:
    friend class LexemeTally;
    // The entries that have a chunk of their own, each with its chunk's place in the source's
    // chunks, sorted by address.
    using OwnChunks = std::vector<std::pair<const Entry*, std::size_t>>;

    // An entry with the half of its hash that the tally stores, made once, in gather().
    struct Item {
      const Entry* entry;
      std::uint32_t hash;
    };

    LexemeTally* source_ = nullptr;
    std::vector<std::size_t> start_;  // part i is items_[start_[i], start_[i + 1])
    std::vector<std::size_t> fill_;
    std::vector<std::uint32_t> hashes_;  // of the entries in the arena's order, for gather()
    std::vector<Item> items_;
    OwnChunks own_;
  };
  // Puts the entries of this tally into `into`, by which of `parts` parts of the hash space each
  // lies in: the same part in every tally of the run. Until they are added, this tally must not
  // change, but for the chunks of its largest lexemes that add() takes. Throws std::bad_alloc.
  void gather(unsigned parts, Gathered& into);
  // Adds the count of each entry of part `part` of `g` here. An entry new here that has a chunk
  // of its own in the tally gathered moves here with its chunk, uncopied, and that tally then no
  // longer holds it; each part may be added by another thread at once.
  void add(const Gathered& g, unsigned part);

  // Forgets every entry; keeps the table's size and one block of the arena.
  void clear();

  // Calls f(lexeme, count) for every entry, in the order they were first added.
  template <typename F>
  void forEach(F&& f) const {
    forEachEntry([&f](const Entry& e) { f(e.text(), e.count()); });
  }

 private:
  static unsigned partOf(std::uint32_t storedHash, unsigned parts) {
    return static_cast<unsigned>((static_cast<std::uint64_t>(storedHash) * parts) >> 32);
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

  bool add(std::string_view lexeme, const Key& key, std::int64_t times) {
    const Found f = find(key.hash, [&](const Entry& e) { return matches(e, lexeme, key); });
    if (f.entry != nullptr) {
      f.entry->add(times);
      return false;
    }
    insert(lexeme, key, f.slot, times);
    return true;
  }

  // An entry's head: its count times kOne, plus the size of a short lexeme or kWide. The text
  // follows, or for a lexeme longer than kShort, a Wide entry's fields and then the text.
  struct Entry {
    std::uint64_t head;
    static constexpr std::uint64_t kOne = 256;
    static constexpr std::uint64_t kWide = 255;
    static_assert(kShort < kWide);
    bool isShort() const { return (head & (kOne - 1)) != kWide; }
    std::size_t shortSize() const { return static_cast<std::size_t>(head & (kOne - 1)); }
    std::int64_t count() const { return static_cast<std::int64_t>(head / kOne); }
    void add(std::int64_t times) { head += static_cast<std::uint64_t>(times) * kOne; }
    const char* bytes() const;
    // Where a short lexeme's text is: read without looking at the head first.
    const char* shortBytes() const { return reinterpret_cast<const char*>(this + 1); }
    std::string_view text() const {
      if (isShort()) return {shortBytes(), shortSize()};
      return wideText();
    }
    // The bytes in the arena, to the next entry. Branches, each returning a constant: where
    // one size is common, a walk through the arena then runs ahead of the loads of the heads.
    std::size_t footprint() const {
      const std::uint64_t low = head & (kOne - 1);
      if (__builtin_expect(low <= 8, 1)) return sizeof(Entry) + 8;
      if (__builtin_expect(low <= kShort, 1)) return sizeof(Entry) + 16;
      return wideFootprint();
    }

   private:
    std::string_view wideText() const;
    std::size_t wideFootprint() const;
  };
  struct Wide : Entry {
    std::uint32_t size;  // kLong: the size is the std::uint64_t after the entry
    std::uint32_t hash;  // the high half of the lexeme's hash: its low bits pick the slot
    static constexpr std::uint32_t kLong = 0xffffffffu;
  };
  static_assert(sizeof(Entry) == 8 && sizeof(Wide) == 16);
  static const Wide& wide(const Entry& e) { return static_cast<const Wide&>(e); }

  // A short lexeme is stored padded with zero bytes to 8 or 16, as its key's words: so it is
  // compared with one or two loads and no memcmp.
  static constexpr std::uint64_t kTagBits = 0xffffull << 48;
  static constexpr std::uint64_t kHighHalf = 0xffffffffull << 32;

  // The half of the hash that picks the slot and tags it, the slot it starts from, and the tag
  // its slot holds: all three made from the entry alone when the table grows.
  static std::uint32_t stored(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
  std::size_t slotOf(std::uint32_t storedHash) const { return storedHash & mask_; }
  std::size_t firstSlot(std::uint64_t hash) const { return slotOf(stored(hash)); }
  static std::uint64_t tagOf(std::uint32_t stored) {
    return (static_cast<std::uint64_t>(stored) << 32) & kTagBits;
  }
  static Entry* entryOf(std::uint64_t slot) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a slot holds the tag beside the pointer
    return reinterpret_cast<Entry*>(static_cast<std::uintptr_t>(slot & ~kTagBits));
  }

  // What a probe found: the entry, or null and the free slot where it would go.
  struct Found {
    Entry* entry;
    std::size_t slot;
  };
  // The probe, the one way the table is searched: from the slot that `hash` picks, the first
  // entry whose tag matches and for which same(entry) holds, or else the first free slot.
  template <typename Same>
  [[gnu::always_inline]] Found find(std::uint64_t hash, Same&& same) const {
    for (std::size_t i = firstSlot(hash);; i = (i + 1) & mask_) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) return {nullptr, i};
      if (((slot ^ hash) & kTagBits) == 0 && same(*entryOf(slot))) return {entryOf(slot), i};
    }
  }

  // The key of an entry whose stored half of the hash is `hash`, known already: for a short
  // lexeme its padded words, and that half as the high half of the key's hash, which is all
  // that is read of it.
  static Key keyOfEntry(const Entry& e, std::uint32_t hash) {
    const std::uint64_t high = std::uint64_t{hash} << 32;
    if (!e.isShort()) return {0, 0, high};
    const std::size_t n = e.shortSize();
    return {LexemeHasher::load64(e.shortBytes()),
            n > 8 ? LexemeHasher::load64(e.shortBytes() + 8) : 0, high};
  }
  // The key of an entry, made from what it holds: a long lexeme's entry holds that half, and
  // a short lexeme's words are what it is made from.
  Key keyOfEntry(const Entry& e) const {
    if (!e.isShort()) return keyOfEntry(e, wide(e).hash);
    Key k = keyOfEntry(e, 0);
    k.hash = hasher_.hashShort(k.a, k.b, e.shortSize());
    return k;
  }
  // Whether `e` holds the short lexeme of words a and b whose size is in the low half of
  // `sizeAndHash`.
  static bool matchesShort(const Entry& e, std::uint64_t a, std::uint64_t b,
                           std::uint64_t sizeAndHash) {
    const std::uint64_t size = sizeAndHash & ~kHighHalf;
    // A wide entry's text, which is longer than kShort, follows its fields: what is read there
    // is within the entry, and its size differs.
    return (e.head & (Entry::kOne - 1)) == size && LexemeHasher::load64(e.shortBytes()) == a &&
           (size <= 8 || LexemeHasher::load64(e.shortBytes() + 8) == b);
  }
  static bool matches(const Entry& e, std::string_view s, const Key& key) {
    if (s.size() <= kShort) return matchesShort(e, key.a, key.b, s.size() | (key.hash & kHighHalf));
    if (e.isShort()) return false;
    const Wide& w = wide(e);
    if (w.hash != stored(key.hash)) return false;
    if (w.size == Wide::kLong) return e.text() == s;
    return w.size == s.size() && std::memcmp(e.bytes(), s.data(), s.size()) == 0;
  }

  void insert(std::string_view s, const Key& key, std::size_t slot, std::int64_t times);
  // Puts `e`, whose key's hash is `hash`, in `slot`.
  void place(Entry* e, std::size_t slot, std::uint64_t hash);
  // Moves the chunk that `e`, an entry of g's source whose key's hash is `hash`, has to itself
  // here, if it has one, and puts the entry in `slot`.
  bool adopt(const Gathered& g, const Entry& e, std::uint64_t hash, std::size_t slot);
  void insertShort(std::uint64_t a, std::uint64_t b, std::uint64_t sizeAndHash, std::size_t slot);
  // The entry of `s`, counted `times`, made in the arena.
  Entry* store(std::string_view s, const Key& key, std::int64_t times);
  // The bytes of the head of an entry of a lexeme of `size` bytes; `isLong` if it takes the
  // long form.
  static std::size_t headSize(std::size_t size, bool isLong);
  // Makes that head at `at` for the lexeme of key hash `hash`, counted `times`; where its text
  // goes.
  static char* makeHead(char* at, std::size_t size, bool isLong, std::uint64_t hash,
                        std::int64_t times);
  // Makes the first chunk after the one being filled that is empty and holds `need` bytes the
  // one filled next, a new one if there is none.
  void fillNext(std::size_t need);
  // The entry of `s` made in the memory of `spill`, which holds s alone, in a chunk of its own.
  Entry* storeTaken(lexer::Bytes& spill, std::string_view s, const Key& key, std::int64_t times);
  // Whether an entry of a lexeme of `size` bytes has a chunk to itself.
  static bool takesOwnChunk(std::size_t size);
  void grow();

  LexemeHasher hasher_;
  std::size_t longFrom_;
  std::size_t hugeFrom_;
  struct Free {
    void operator()(std::uint64_t* p) const;
  };
  using Slots = std::unique_ptr<std::uint64_t[], Free>;
  static Slots newSlots(std::size_t n);
  // Makes the memory of a slot array that the table has grown out of the arena's next chunk:
  // it is paged in already, and the arena would otherwise ask the system for fresh pages, and
  // on a heap of its own for each thread it would be of no use to the others. Up to its size
  // may be held unused.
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
  // Puts `c` after the current chunk, which then takes no more (entries stay in the order they
  // came), and fills it from its first free byte. Throws std::bad_alloc, with nothing changed,
  // if chunks_ has no room for it and cannot grow.
  void fillLast(Chunk&& c);
  std::vector<Chunk> chunks_;
  // The chunk that stores fill: chunks_[filling_ - 1], none if 0; its free bytes.
  std::size_t filling_ = 0;
  char* free_ = nullptr;
  std::size_t room_ = 0;
};

// A tally shared by threads: shards by part of the hash space, each with its own lock. Threads
// count in tallies of their own and now and then move what they counted here.
class SharedTally {
 public:
  explicit SharedTally(unsigned shards);

  // Adds every entry of `local` here, then clears `local`; `scratch` is kept from one drain to
  // the next, to spare allocations.
  void drain(LexemeTally& local, LexemeTally::Gathered& scratch);
  // Puts the entries of `local` into `into`, by shard, for addGathered(). Until they are added,
  // `local` must not change.
  void gather(LexemeTally& local, LexemeTally::Gathered& into) const {
    local.gather(shards(), into);
  }
  // Adds what gather() put into `g` for `shard`. The caller alone may touch the shard
  // meanwhile: it takes no lock.
  void addGathered(unsigned shard, const LexemeTally::Gathered& g) {
    shards_[shard]->tally.add(g, shard);
  }

  unsigned shards() const { return static_cast<unsigned>(shards_.size()); }
  const LexemeTally& shard(unsigned i) const { return shards_[i]->tally; }

 private:
  struct Shard {
    std::mutex lock;
    LexemeTally tally;
  };
  std::vector<std::unique_ptr<Shard>> shards_;
};

#endif

#ifndef LEXER_APP_TOKEN_LOOP_H
#define LEXER_APP_TOKEN_LOOP_H

#include <array>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "app/numeral_tally.h"
#include "app/output.h"
#include "app/scan_end.h"
#include "app/tally.h"
#include "scanner/block.h"
#include "scanner/grammar.h"
#include "token/kinds.h"

// What the token loop has counted.
struct Tallies {
  Tallies() = default;
  explicit Tallies(LexemeTally lexemes) : lexemesFrequency(std::move(lexemes)) {}

  TokenCounts tokenTypesFrequency{};
  LexemeTally lexemesFrequency;  // every tallied lexeme but the numerals that numerals holds
  NumeralTally numerals;
};

namespace detail {

// The start of a kind's token line, padded so that it is copied as one block: "var(" for
// the kinds that show their lexeme, "plusop\n" for the others.
struct Head {
  char text[16] = {};
  unsigned char size = 0;
  bool lexeme = false;
};

constexpr bool headsFit() {
  for (const lexer::KindInfo& k : lexer::kKinds) {
    if (k.name.size() + 1 > sizeof Head::text) return false;
  }
  return true;
}
static_assert(headsFit(), "a kind's name is too long for its line head");

inline constexpr std::array<Head, lexer::kKindCount> kHeads = [] {
  std::array<Head, lexer::kKindCount> heads{};
  for (std::size_t kind = 0; kind < lexer::kKindCount; ++kind) {
    const lexer::KindInfo& info = lexer::kKinds[kind];
    Head& h = heads[kind];
    std::size_t n = 0;
    for (const char c : info.name)
      h.text[n++] = c;
    h.text[n++] = info.showsLexeme ? '(' : '\n';
    h.size = static_cast<unsigned char>(n);
    h.lexeme = info.showsLexeme;
  }
  return heads;
}();

// Writes token lines into an output. It keeps the room it has there, and the place it writes
// at, in members of its own, which the token loop holds in registers: a char written may alias
// anything, and the output's own fields would be loaded again for every line. Each line counts
// in the output as it is written, so that a flush() between lines, which leaves that room good,
// writes it out; nothing else may write to the output while a writer lives.
class LineWriter {
 public:
  explicit LineWriter(OutBuf& out) : out_(out), lineBuffered_(out.lineBuffered()) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes a token's line: its head, then for the kinds that show their lexeme, the lexeme
  // and ")\n". False once the output has failed.
  [[gnu::always_inline]] bool write(const lexer::BlockToken& t) {
    constexpr std::size_t kPadding = lexer::GuardedBuf::kPadding;
    const Head& h = kHeads[static_cast<std::size_t>(t.type())];
    const std::string_view lexeme = t.lexeme();
    const std::size_t need = sizeof h.text + lexeme.size() + kPadding + 2;
    if (need > static_cast<std::size_t>(end_ - w_) && !refill(need)) return writeSlowly(h, lexeme);
    char* w = w_;
    std::memcpy(w, h.text, sizeof h.text);
    w += h.size;
    if (h.lexeme) {
      // Most lexemes are short: one fixed-size copy, which the block token's padding allows.
      if (lexeme.size() <= kPadding) {
        std::memcpy(w, lexeme.data(), kPadding);
      } else {
        std::memcpy(w, lexeme.data(), lexeme.size());
      }
      w += lexeme.size();
      *w++ = ')';
      *w++ = '\n';
    }
    w_ = w;
    out_.advance(w);
    return !lineBuffered_ || out_.flush();
  }

 private:
  // The room taken at a time: lines need far less, and the output is written out when it is
  // full, as ever.
  static constexpr std::size_t kRoom = 4096;

  // Room for `need` bytes, as much as kRoom where the output holds that much; false if the
  // output has none.
  [[gnu::noinline]] bool refill(std::size_t need) {
    w_ = end_ = nullptr;
    std::size_t n = need > kRoom ? need : kRoom;
    char* w = out_.room(n);
    if (w == nullptr && n != need) w = out_.room(n = need);
    if (w == nullptr) return false;
    w_ = w;
    end_ = w + n;
    return true;
  }
  // The line in pieces, where the output has no room for it whole.
  [[gnu::noinline]] bool writeSlowly(const Head& h, std::string_view lexeme) {
    out_.put(std::string_view(h.text, h.size));
    if (h.lexeme) {
      out_.put(lexeme);
      out_.put(")\n");
    }
    if (lineBuffered_) out_.flush();
    return out_.error() == 0;
  }

  OutBuf& out_;
  const bool lineBuffered_;
  char* w_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace detail

// A lexeme tally that may grow as it will.
struct Unbounded {
  static constexpr bool kBounded = false;
  bool full(const LexemeTally&) const { return false; }
  void drain(LexemeTally&) {}
};

// A token loop adds each lexeme to its tally at once while the tally holds fewer than
// lookAheadFrom() lexemes, and from then on through a look-ahead that fetches what a probe
// reads before it is made. Read as a token loop starts.
void useLookAheadFrom(std::size_t lexemes);
std::size_t lookAheadFrom();

namespace detail {

// Hands `tally` to bound.drain() if bound.full() holds for it.
template <typename Bound>
void drainIfFull(Bound& bound, LexemeTally& tally) {
  if constexpr (Bound::kBounded) {
    if (bound.full(tally)) bound.drain(tally);
  }
}

// Lexemes added to the tally as they come, for a tally small enough to stay in the cache:
// there a probe costs less than holding a lexeme back. add() tells whether the tally has
// grown to `from` lexemes, from which on the look-ahead pays.
//
// The adders are handed the cursor with each token and hold no reference to it, nor pass the
// token's address to code not inlined: either would let their address reach the stores into
// the tally, and the compiler would then keep the cursor and the token in memory rather than
// in registers, stored and loaded again for every token.
template <typename Bound>
class AddAtOnce {
 public:
  AddAtOnce(LexemeTally& tally, Bound& bound, std::size_t from)
      : tally_(tally), bound_(bound), from_(from) {}
  AddAtOnce(const AddAtOnce&) = delete;
  AddAtOnce& operator=(const AddAtOnce&) = delete;

  template <typename Cursor>
  [[gnu::always_inline]] bool add(const lexer::BlockToken& token, const Cursor& cursor) {
    if (LexemeTally::isShort(token.lexeme())) {
      // A lexeme counted before leaves the tally's size as it was.
      if (!tally_.add(tally_.shortOf(token))) return false;
    } else {
      tally_.add(token, cursor.spillHolding(token.lexeme()));
    }
    drainIfFull(bound_, tally_);
    return tally_.size() >= from_;
  }

 private:
  LexemeTally& tally_;
  Bound& bound_;
  const std::size_t from_;
};

// The lexemes of the last kDepth short tallied tokens, each added to the tally as it leaves:
// its slot is fetched as it comes in and, while most lexemes are found, its entry half-way, so
// that a probe's two cache misses overlap the scanning of the tokens after it. Only values are
// held, never a view into the block, so what waits here stays good when the cursor moves to
// another block. A long lexeme is added at once; the order in which lexemes are first added
// shows nowhere.
template <typename Bound>
class LookAhead {
 public:
  // A slot is fetched kDepth short lexemes before it is read, an entry kDepth / 2: time
  // enough for a miss that goes to memory.
  static constexpr std::size_t kDepth = 16;

  LookAhead(LexemeTally& tally, Bound& bound) : tally_(tally), bound_(bound) {}
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  // Takes in `token`'s lexeme; false: the look-ahead never outgrows itself.
  template <typename Cursor>
  [[gnu::always_inline]] bool add(const lexer::BlockToken& token, const Cursor& cursor) {
    if (!LexemeTally::isShort(token.lexeme())) {
      addLong(token, cursor.spillHolding(token.lexeme()));
      return false;
    }
    LexemeTally::Short& at = ring_[next_ & kMask];
    // Only a lexeme new to the tally changes its size.
    if (next_ >= kDepth && tally_.add(at)) {
      if (fetchShortEntries_) sawNewShort();
      drainIfFull(bound_, tally_);
    }
    // The slot is fetched from the lexeme as it was made, not as read back from the ring: a
    // load of part of a word stored just before waits for the store.
    const LexemeTally::Short s = tally_.shortOf(token);
    tally_.fetchSlot(s);
    at = s;
    if (fetchShortEntries_) {
      // Before the ring first fills, a default Short: a harmless fetch.
      tally_.fetchEntry(ring_[(next_ - kDepth / 2) & kMask]);
    } else if (next_ == judgeAt_) {
      judgeShorts();
    }
    ++next_;
    return false;
  }

  // Adds every lexeme still waiting, oldest first.
  void finish() {
    for (std::size_t i = next_ > kDepth ? next_ - kDepth : 0; i != next_; ++i) {
      if (tally_.add(ring_[i & kMask])) drainIfFull(bound_, tally_);
    }
    next_ = 0;
    for (std::size_t i = nextLong_ > kLongDepth ? nextLong_ - kLongDepth : 0; i != nextLong_; ++i) {
      const Held& h = held_[i % kLongDepth];
      tally_.add(std::string_view(h.text, h.size), h.key);
      drainIfFull(bound_, tally_);
    }
    nextLong_ = 0;
  }

 private:
  // Long lexemes of up to kHeldBytes wait too, in a ring of their own that holds a copy of
  // each: a copy costs less than the cache misses of a probe in a table larger than the cache.
  static constexpr std::size_t kLongDepth = 8;
  static constexpr std::size_t kHeldBytes = 120;
  static constexpr std::size_t kPiece = lexer::GuardedBuf::kPadding;
  struct Held {
    LexemeKey key;
    std::size_t size;
    char text[(kHeldBytes + kPiece - 1) / kPiece * kPiece];
  };

  // Not inlined: the short lexemes' loop stays small. `spill` is the cursor's spillHolding().
  [[gnu::noinline]] void addLong(lexer::BlockToken token, lexer::Bytes* spill) {
    const std::string_view s = token.lexeme();
    if (s.size() > kHeldBytes) {
      if (tally_.add(token, spill)) ++newLongs_;
      drainIfFull(bound_, tally_);
      return;
    }
    Held& at = held_[nextLong_ % kLongDepth];
    if (nextLong_ >= kLongDepth) {
      if (tally_.add(std::string_view(at.text, at.size), at.key)) ++newLongs_;
      drainIfFull(bound_, tally_);
    }
    at.key = tally_.keyOf(s);
    at.size = s.size();
    // In whole pieces, which the token's padding lets be read past its end.
    for (std::size_t i = 0; i < s.size(); i += kPiece)
      std::memcpy(at.text + i, s.data() + i, kPiece);
    tally_.fetchSlot(at.key);
    if (nextLong_ >= kLongDepth / 2 && fetchLongEntries_)
      tally_.fetchEntry(held_[(nextLong_ - kLongDepth / 2) % kLongDepth].key);
    if (++nextLong_ % kWindow == 0) {
      fetchLongEntries_ = (newLongs_ - newLongsJudged_) * 2 < kWindow;
      newLongsJudged_ = newLongs_;
    }
  }

  // Entries are fetched only while fewer than half of the lexemes a ring takes in are new,
  // judged for each ring apart: a new lexeme has no entry, and fetching one for it waits for
  // its slot to come in, where the scan would go on; on many distinct lexemes that costs more
  // than the misses it spares. The long ring judges every kWindow lexemes it takes in. The
  // short ring, while it fetches, stops once kWindow / 2 new lexemes came within fewer than
  // kWindow, and while it does not, judges every kWindow: so while most are found, it does
  // nothing more for a lexeme than test whether it fetches.
  static constexpr std::size_t kWindow = 256;
  [[gnu::noinline]] void sawNewShort() {
    if (++newShorts_ < kWindow / 2) return;
    if (next_ - newShortsFrom_ < kWindow) {
      fetchShortEntries_ = false;
      startWindow();
    }
    newShorts_ = 0;
    newShortsFrom_ = next_;
  }
  // Starts a window of the short ring that does not fetch.
  void startWindow() {
    sizeThen_ = tally_.size();
    newLongsThen_ = newLongs_;
    judgeAt_ = next_ + kWindow;
  }
  [[gnu::noinline]] void judgeShorts() {
    const std::size_t size = tally_.size();
    // A drain empties the tally: what it holds now came in since.
    const std::size_t gained = size >= sizeThen_ ? size - sizeThen_ : size;
    const std::size_t longs = newLongs_ - newLongsThen_;
    const std::size_t shorts = gained > longs ? gained - longs : 0;
    if (shorts * 2 >= kWindow) {
      startWindow();
      return;
    }
    fetchShortEntries_ = true;
    newShorts_ = 0;
    newShortsFrom_ = next_;
  }

  static_assert((kDepth & (kDepth - 1)) == 0, "the ring's depth is a power of two");
  static constexpr std::size_t kMask = kDepth - 1;

  std::array<LexemeTally::Short, kDepth> ring_{};
  LexemeTally& tally_;
  Bound& bound_;
  std::size_t next_ = 0;      // short lexemes taken in so far
  std::size_t nextLong_ = 0;  // long lexemes taken in so far, but those added at once
  std::array<Held, kLongDepth> held_;
  std::size_t newLongs_ = 0;        // long lexemes added that were new to the tally
  std::size_t newLongsJudged_ = 0;  // newLongs_ when the long ring last judged
  // While the short ring fetches: the new short lexemes since newShortsFrom_ lexemes.
  std::size_t newShorts_ = 0;
  std::size_t newShortsFrom_ = 0;
  // While it does not: the tally's size and newLongs_ as its window started, and where the
  // window ends.
  std::size_t sizeThen_ = 0;
  std::size_t newLongsThen_ = 0;
  std::size_t judgeAt_ = 0;
  bool fetchShortEntries_ = true;
  bool fetchLongEntries_ = true;
};

}  // namespace detail

namespace detail {

// The tokens of `cursor`, counted into `tallies` and their lexemes handed to `lexemes`, to the
// end of the input or its first lexical error, or to a failed write; or until their add() says
// they have outgrown themselves, and then nothing.
template <Mode kMode, typename Cursor, typename Lexemes>
std::optional<ScanEnd> tokenLoop(Cursor& cursor, OutBuf& out, Tallies& tallies, Lexemes& lexemes) {
  // Locals, which the compiler can keep apart from what the stores into the tally may reach.
  TokenCounts counts{};
  std::optional<ScanEnd> end;
  LineWriter lines(out);
  for (;;) {
    const lexer::BlockToken token = lexer::scanToken(cursor);
    if (lexer::endsRun(token.type())) {
      if (token.type() == Token::DONE) {
        end = cursor.readFailed() ? ScanEnd::kReadFailed : ScanEnd::kInputEnded;
      } else {
        end = lines.write(token) ? ScanEnd::kLexicalError : ScanEnd::kWriteFailed;
      }
      break;
    }
    if constexpr (kMode == Mode::kListing) {
      if (!lines.write(token)) {
        end = ScanEnd::kWriteFailed;
        break;
      }
    }
    ++counts[static_cast<std::size_t>(token.type())];
    if (lexer::isTallied(token.type())) {
      if (token.type() == Token::ICONST && NumeralTally::holds(token.lexeme())) {
        tallies.numerals.add(token);
      } else if (lexemes.add(token, cursor)) {
        break;
      }
    }
  }
  for (std::size_t k = 0; k < counts.size(); ++k)
    tallies.tokenTypesFrequency[k] += counts[k];
  return end;
}

template <Mode kMode, typename Bound, typename Cursor>
ScanEnd scanTokens(Cursor& cursor, OutBuf& out, Tallies& tallies, Bound& bound) {
  LexemeTally& tally = tallies.lexemesFrequency;
  const std::size_t from = lookAheadFrom();
  std::optional<ScanEnd> end;
  if (tally.size() < from) {
    AddAtOnce<Bound> atOnce(tally, bound, from);
    end = tokenLoop<kMode>(cursor, out, tallies, atOnce);
  }
  if (!end) {
    LookAhead<Bound> ahead(tally, bound);
    end = tokenLoop<kMode>(cursor, out, tallies, ahead);
    ahead.finish();
  }
  return *end;
}

}  // namespace detail

// The token loop: reads `in` to its end or its first lexical error, listing every token
// into `out` in kListing mode and counting it into `tallies`; an error token is written in
// either mode. Whenever bound.full() holds for the lexeme tally, it is handed to
// bound.drain(). Instantiated for each mode and each scan, so that counts mode pays nothing
// for listing, and neither scan for the other. Throws std::bad_alloc when memory runs out.
template <Mode kMode, typename Bound>
ScanEnd scanTokens(lexer::GuardedBuf& in, OutBuf& out, Tallies& tallies, Bound& bound) {
  return lexer::withBlockCursor(
      in, [&](auto& cursor) { return detail::scanTokens<kMode>(cursor, out, tallies, bound); });
}

// The token loop in either mode; memory running out ends it as kMemory.
template <typename Bound = Unbounded>
ScanEnd scanTokens(Mode mode, lexer::GuardedBuf& in, OutBuf& out, Tallies& tallies,
                   Bound&& bound = Bound()) {
  try {
    return mode == Mode::kListing ? scanTokens<Mode::kListing>(in, out, tallies, bound)
                                  : scanTokens<Mode::kCounts>(in, out, tallies, bound);
  } catch (const std::bad_alloc&) {
    return ScanEnd::kMemory;
  }
}

#endif

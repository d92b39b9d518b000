#ifndef LEXER_SCANNER_CURSOR_H
#define LEXER_SCANNER_CURSOR_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "scanner/bytes.h"
#include "scanner/classify.h"
#include "scanner/grammar.h"
#include "token/token.h"

namespace lexer {

// The bytes [begin, end) that a source hands out next; empty once its input has ended.
struct Window {
  const char* begin;
  const char* end;
};

// What scanToken() reads with: a place in a window of bytes, the start of the open lexeme,
// and the part of the lexeme that earlier windows held, kept in the source's spill buffer.
// The source says how windows are got and what a token becomes. It provides:
//
//   using Result;                    what make() and ended() return
//   static constexpr bool kGuarded;  every window is followed by kGuard
//   static constexpr bool kClassified;  windows may come with run masks, and then also:
//     const ChunkStops* stops() const;  the masks of the window last handed out, or null
//                                        unless kEveryWindowClassified
//     const char* chunkBase() const;    where the chunk that masks[0] describes starts
//   Window first();                  the window to start in
//   Window next(const char* to);     hands back the window up to `to`, gives the next
//   Bytes& spill();
//   bool failed() const;             the input ended at a read that failed
//   void opened(const char* p);      a token starts at p
//   Result make(Token::TokenType, std::string_view lexeme, ScanError, const char* end);
//   Result ended(const char* p);     the input has ended, or failed, at p
//   void leave(const char* p);       the cursor stops at p
//
// A token that a failed read cut makes ended(), not a token. A lexeme stays valid until the
// next token is opened.
//
// A source may also declare `static constexpr bool kWholeChunks = true`: the aligned chunks
// (kChunk) that hold a window may be read whole; `static constexpr bool kStretches = true`: a
// window may end before the memory it lies in, which reaches to `const char* reach() const`;
// the next window then starts where it ends, in place, and `const char* seat(const char* p)`
// gives the end of one that starts at p, up to reach(); and
// `static constexpr bool kInPlace = true`: each window starts where
// the one before it ended, in memory that stays readable while the cursor lives, so a lexeme
// that crosses windows is read where it lies and never spilled; and
// `static constexpr bool kPaddedText = true`: Bytes::kPadding readable bytes follow every
// lexeme, as in a guarded source; and `static constexpr bool kEveryWindowClassified = true`:
// a classified source hands out no window without masks.
template <typename Source, typename = void>
struct WholeChunks : std::false_type {};
template <typename Source>
struct WholeChunks<Source, std::void_t<decltype(Source::kWholeChunks)>>
    : std::bool_constant<Source::kWholeChunks> {};
template <typename Source, typename = void>
struct Stretches : std::false_type {};
template <typename Source>
struct Stretches<Source, std::void_t<decltype(Source::kStretches)>>
    : std::bool_constant<Source::kStretches> {};
template <typename Source, typename = void>
struct InPlace : std::false_type {};
template <typename Source>
struct InPlace<Source, std::void_t<decltype(Source::kInPlace)>>
    : std::bool_constant<Source::kInPlace> {};
template <typename Source, typename = void>
struct PaddedText : std::false_type {};
template <typename Source>
struct PaddedText<Source, std::void_t<decltype(Source::kPaddedText)>>
    : std::bool_constant<Source::kPaddedText> {};

template <typename Source, typename = void>
struct EveryWindowClassified : std::false_type {};
template <typename Source>
struct EveryWindowClassified<Source, std::void_t<decltype(Source::kEveryWindowClassified)>>
    : std::bool_constant<Source::kEveryWindowClassified> {};

template <typename Source>
class Cursor {
 public:
  using Result = typename Source::Result;
  // Bytes::kPadding bytes after the end of lexeme() may be read: in a guarded source's
  // window its guard and padding follow, and a spilled lexeme has the spill buffer's.
  static constexpr bool kPaddedLexeme = Source::kGuarded || PaddedText<Source>::value;

  explicit Cursor(Source& source) : s_(&source) {
    const Window w = s_->first();
    p_ = start_ = w.begin;
    end_ = w.end;
    reclassify();
  }
  ~Cursor() { s_->leave(p_); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  template <typename Pred>
  void skipWhile(Pred in) {
    run(in, false);
  }
  template <typename Pred>
  void takeWhile(Pred in) {
    run(in, true);
  }
  bool atEnd() { return p_ == end_ && !refill(true); }
  unsigned char peek() const { return static_cast<unsigned char>(*p_); }
  unsigned char take() { return static_cast<unsigned char>(*p_++); }
  void open() {
    start_ = p_;
    s_->opened(p_);
  }
  std::string_view lexeme() {
    if (spilled_) return spilledLexeme();
    return {start_, static_cast<std::size_t>(p_ - start_)};
  }
  void skipLine() {
    spilled_ = false;
    if constexpr (Source::kClassified) {
      if (masked()) {
        // A string's run stops at a line feed or a double quote: over the masks, the line
        // feed is found past any quotes without a call for each line.
        for (;;) {
          runMasked<kStringRun>(false);
          if (p_ == end_) return;
          if (*p_++ == '\n') break;
        }
        if constexpr (WholeChunks<Source>::value) skipCommentLinesAfter();
        return;
      }
    }
    const Window w = lineEnd(*s_, p_, end_);
    p_ = w.begin;
    end_ = w.end;
    reclassify();
  }
  Result make(Token::TokenType type) { return finish(type, ScanError::kNone); }
  Result error(ScanError why) { return finish(Token::ERR, why); }
  Result end() {
    spilled_ = false;
    return s_->ended(p_);
  }

 private:
  // The loops keep the place in locals: a store through a char pointer could alias the
  // members, and the compiler would reload them on every byte.
  template <typename Pred>
  void run(Pred in, bool keep) {
    if constexpr (Source::kClassified) {
      if (masked()) {
        runMasked<RunClassOf<Pred>::value>(keep);
        return;
      }
    }
    const char* p = p_;
    for (;;) {
      const char* const e = end_;
      if constexpr (!Source::kGuarded || Pred{}(kGuard)) {
        while (p != e && in(static_cast<unsigned char>(*p)))
          ++p;
      } else {
        while (in(static_cast<unsigned char>(*p)))
          ++p;
      }
      p_ = p;
      if (p != e || !refill(keep)) return;
      p = p_;
    }
  }

  // The run over the window's masks: its end is the first stop bit from p on, which the
  // window's end always gives.
  template <RunClass kClass>
  void runMasked(bool keep) {
    const char* p = p_;
    for (;;) {
      const auto a = reinterpret_cast<std::uintptr_t>(p);
      if (__builtin_expect((a ^ chunk_) >= kChunk, 0)) {
        chunk_ = a & ~std::uintptr_t{kChunk - 1};
        chunkMasks_ = row(a);
      }
      std::uint64_t stop = chunkMasks_[kClass] >> (a % kChunk);
      if (stop == 0) {
        std::size_t ahead = kChunk - a % kChunk;  // to the next chunk's start
        while ((stop = row(a + ahead)[kClass]) == 0)
          ahead += kChunk;
        p += ahead;
        // The run after this one most likely starts in the chunk this one ends in.
        chunk_ = a + ahead;
        chunkMasks_ = row(chunk_);
      }
      p += static_cast<unsigned>(__builtin_ctzll(stop));
      p_ = p;
      if (p != end_ || !refill(keep)) return;
      p = p_;
    }
  }

  // At a line start: the comment lines after it are passed at once. The masks pass those that
  // lie whole in the window; unless they show a token other than a comment in this chunk, the
  // comment-line search passes them, and those that run on past the window, without
  // classifying them.
  void skipCommentLinesAfter() {
    const auto a = reinterpret_cast<std::uintptr_t>(p_);
    const std::uint64_t stop = row(a)[kSpaceRun] >> (a % kChunk);
    if (stop != 0) {
      const char* const t = p_ + __builtin_ctzll(stop);
      if (t != end_ && (end_ - t < 2 || t[0] != kCommentByte || t[1] != kCommentByte)) return;
    }
    if constexpr (Stretches<Source>::value) {
      p_ = skipCommentLines(p_, s_->reach());
      if (p_ > end_) end_ = s_->seat(p_);
    } else {
      p_ = skipCommentLines(p_, end_);
    }
  }

  // Whether the window has masks.
  bool masked() const { return EveryWindowClassified<Source>::value || rows_ != 0; }

  // The masks of the chunk that holds address a: chunks start at multiples of kChunk.
  const std::uint64_t* row(std::uintptr_t a) const {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address made of the chunk's number alone
    return reinterpret_cast<const std::uint64_t*>(rows_ + (a / kChunk) * sizeof(ChunkStops));
  }

  void reclassify() {
    chunk_ = kNoChunk;
    if constexpr (Source::kClassified) {
      const ChunkStops* const stops = s_->stops();
      rows_ = stops == nullptr ? 0
                               : reinterpret_cast<std::uintptr_t>(stops) -
                                     reinterpret_cast<std::uintptr_t>(s_->chunkBase()) / kChunk *
                                         sizeof(ChunkStops);
    }
  }

  // Moves to the next window; with `keep`, what this one held of the open lexeme is kept.
  // False at the end of input.
  bool refill(bool keep) {
    if constexpr (Stretches<Source>::value) {
      if (end_ != s_->reach()) {
        end_ = s_->next(end_).end;
        return true;
      }
    }
    if constexpr (InPlace<Source>::value) {
      const Window w = s_->next(end_);
      p_ = w.begin;
      if (!keep) start_ = w.begin;
      end_ = w.end;
      reclassify();
      return p_ != end_;
    }
    if (keep) {
      keepLexeme(*s_, start_, end_, !spilled_);
      spilled_ = true;
    }
    const Window w = s_->next(end_);
    p_ = start_ = w.begin;
    end_ = w.end;
    reclassify();
    return p_ != end_;
  }

  Result finish(Token::TokenType type, ScanError why) {
    if (InPlace<Source>::value || !spilled_)
      return s_->make(type, {start_, static_cast<std::size_t>(p_ - start_)}, why, p_);
    spilled_ = false;
    if (s_->failed()) return s_->ended(p_);
    return s_->make(type, spilledLexeme(), why, p_);
  }

  std::string_view spilledLexeme() {
    const std::string_view text = keepLexeme(*s_, start_, p_, false);
    start_ = p_;
    return text;
  }

  // Out of line, and given the source rather than the cursor: so nothing outside the inlined
  // code sees the cursor, and the compiler keeps its place in registers.
  [[gnu::noinline]] static std::string_view keepLexeme(Source& s, const char* from, const char* to,
                                                       bool first) {
    Bytes& spill = s.spill();
    if (first) spill.clear();
    spill.append(from, static_cast<std::size_t>(to - from));
    return spill.view();
  }
  // Just past the next line feed, in the window that holds it; or the end of input.
  [[gnu::noinline]] static Window lineEnd(Source& s, const char* p, const char* end) {
    for (;;) {
      const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (lf != nullptr) return {static_cast<const char*>(lf) + 1, end};
      const Window w = s.next(end);
      if (w.begin == w.end) return w;
      p = w.begin;
      end = w.end;
    }
  }

  Source* s_;
  const char* p_;
  const char* end_;
  const char* start_;
  // Where the masks of chunk 0 of the address space would be, so that the masks of the chunk
  // at address a are at rows_ + a / kChunk * sizeof(ChunkStops); 0 if the window has none.
  std::uintptr_t rows_ = 0;
  // The chunk the last run started in, and its masks. Most runs start in the chunk the run
  // before them started in: a branch on that, which the processor predicts, gives the masks at
  // an address known before the run's start is, where row() would make each run wait for the
  // end of the one before it to find them.
  static constexpr std::uintptr_t kNoChunk = ~std::uintptr_t{0};  // no chunk holds a start there
  std::uintptr_t chunk_ = kNoChunk;
  const std::uint64_t* chunkMasks_ = nullptr;
  bool spilled_ = false;
};

}  // namespace lexer

#endif

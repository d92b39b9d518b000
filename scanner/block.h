#ifndef LEXER_SCANNER_BLOCK_H
#define LEXER_SCANNER_BLOCK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <streambuf>
#include <string_view>
#include <utility>

#include "scanner/bytes.h"
#include "scanner/classify.h"
#include "scanner/cursor.h"
#include "scanner/grammar.h"
#include "token/kinds.h"
#include "token/token.h"

namespace lexer {

// A stream buffer whose every get area is followed by kGuard and then kPadding more readable
// bytes. Subclasses fill block() in underflow() and hand it out with publish(), the only way
// the get area is set; an underflow() that meets a failed read calls fail() and returns eof.
// Over such a buffer the scanning loops need no test for the end of a block, and short
// lexemes can be copied as one fixed-size block. The block starts on a chunk boundary
// (kChunk), and is readable in whole chunks up to the end of the one that holds the guard of
// a full block: the vector scan classifies the get area in whole aligned chunks.
class GuardedBuf : public std::streambuf {
 public:
  static constexpr std::size_t kPadding = Bytes::kPadding;
  static_assert(kPadding < kChunk);

  GuardedBuf(const GuardedBuf&) = delete;
  GuardedBuf& operator=(const GuardedBuf&) = delete;
  ~GuardedBuf() override;

  // True once a read has failed: the input ends there, and what would have followed is
  // unknown.
  bool failed() const { return failed_; }

  // The memory that a buffer of `capacity` bytes takes at most: its block with the guard and
  // padding, and the run masks that the vector scan makes for it.
  static std::size_t footprint(std::size_t capacity);

 protected:
  // A block of `capacity` bytes (at least 1, at most INT_MAX); the get area starts empty.
  explicit GuardedBuf(std::size_t capacity);

  char* block() const { return buffer_.get(); }
  std::size_t capacity() const { return capacity_; }
  // Makes the bytes [from, to) of block() the get area, from <= to <= capacity().
  void publish(std::size_t from, std::size_t to);
  void publish(std::size_t n) { publish(0, n); }
  void fail() { failed_ = true; }

 private:
  template <bool>
  friend class BlockSource;
  using std::streambuf::setg;

  const char* next() const { return gptr(); }
  const char* limit() const { return egptr(); }
  void consumeTo(const char* p) { gbump(static_cast<int>(p - gptr())); }

  // The run masks of every chunk of the block, made when the vector scan first needs them.
  ChunkStops* stops();

  struct Free {
    void operator()(char* p) const;
  };
  std::size_t capacity_;
  std::unique_ptr<char[], Free> buffer_;
  std::unique_ptr<ChunkStops[]> stops_;
  bool failed_ = false;
};

// A guarded buffer over text held elsewhere, handed out `chunk` bytes at a time (all at once
// for chunk 0). `text` must outlive the buffer.
class GuardedString : public GuardedBuf {
 public:
  explicit GuardedString(std::string_view text, std::size_t chunk = 0);

 protected:
  int_type underflow() override;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

// A token from a guarded buffer. At least GuardedBuf::kPadding readable bytes follow its
// lexeme, wherever the lexeme lies.
class BlockToken {
 public:
  Token::TokenType type() const {
    return static_cast<Token::TokenType>(sizeAndType_ >> kTypeShift);
  }
  std::string_view lexeme() const {
    return {text_, static_cast<std::size_t>(sizeAndType_ & kSizeMask)};
  }

 private:
  template <bool>
  friend class BlockSource;
  // Two words, which the compiler keeps in registers where a token is returned and passed
  // on: a larger token is built in memory, and stored there for every token scanned. A
  // lexeme's size takes the low 56 bits, more than any input holds.
  static constexpr unsigned kTypeShift = 56;
  static constexpr std::uint64_t kSizeMask = (std::uint64_t{1} << kTypeShift) - 1;
  static_assert(kKindCount <= (std::size_t{1} << (64 - kTypeShift)));
  BlockToken(Token::TokenType type, std::string_view lexeme)
      : text_(lexeme.data()),
        sizeAndType_(static_cast<std::uint64_t>(lexeme.size()) | static_cast<std::uint64_t>(type)
                                                                     << kTypeShift) {}
  const char* text_;
  std::uint64_t sizeAndType_;
};
static_assert(sizeof(BlockToken) == 16);

// The blocks of a guarded buffer, for a Cursor. Hands consumed bytes back to the buffer only
// when it moves to the next block and when the cursor leaves, so the buffer must not be read
// by anyone else meanwhile. Once the input has ended it reads no more. With kVector, for the
// vector scan, it hands a block out a stretch of chunks at a time, each classified as it is
// handed out: a stretch that follows the one before it in the block takes twice as many chunks
// as that one, up to the rest of the block; the first of a block, and one that starts where
// comment lines passed over the chunks before it, takes firstStretch() as it was when the
// source was made. Without, for the byte loops, it hands out each block whole.
template <bool kVector>
class BlockSource {
 public:
  using Result = BlockToken;
  static constexpr bool kGuarded = true;
  static constexpr bool kClassified = kVector;
  static constexpr bool kEveryWindowClassified = kVector;
  static constexpr bool kWholeChunks = true;
  static constexpr bool kStretches = kVector;

  explicit BlockSource(GuardedBuf& in) : in_(&in), first_(firstStretch()) {}

  Window first() { return classified({in_->next(), in_->limit()}); }
  // At the end of the block, the next block; else the stretch that follows.
  Window next(const char* to) {
    if (to != limit_) return {to, stretch(to)};
    return nextBlock(to);
  }
  // The end of the block: where the window that holds `p` ends at the latest.
  const char* reach() const { return limit_; }
  // The stretch from p, in the block, after a skip: its end.
  const char* seat(const char* p) {
    stretch_ = first_;
    return stretch(p);
  }
  const ChunkStops* stops() const { return stops_; }
  const char* chunkBase() const { return base_; }
  Bytes& spill() { return spill_; }
  bool failed() const { return in_->failed(); }
  void opened(const char*) {}
  Result make(Token::TokenType type, std::string_view lexeme, ScanError, const char*) {
    return {type, lexeme};
  }
  Result ended(const char*) { return {Token::DONE, {}}; }
  void leave(const char* p) {
    if (!ended_) in_->consumeTo(p);
  }

 private:
  Window classified(Window w);
  Window nextBlock(const char* to);
  // Classifies the chunks from the one that holds p, `stretch_` of them or to the block's end,
  // and doubles stretch_: the end of what they hold.
  const char* stretch(const char* p);

  GuardedBuf* in_;
  bool ended_ = false;
  const char* limit_ = nullptr;
  std::size_t first_;
  std::size_t stretch_ = 0;
  const ChunkStops* stops_ = nullptr;
  const char* base_ = nullptr;
  Bytes spill_;
};

extern template class BlockSource<true>;
extern template class BlockSource<false>;

// The owner of a cursor's source: a base, so that it is made before the cursor, and on the
// heap, so that nothing the slow paths touch lies in the cursor.
template <typename Source>
struct SourceOwner {
  std::unique_ptr<Source> source;
};

// Calls f(cursor) with a cursor over `in` for the scan this process uses, the vector scan
// where vectorScanOn(); returns what f returns.
template <typename F>
decltype(auto) withBlockCursor(GuardedBuf& in, F&& f);

// The cursor over a guarded buffer, for the vector scan (kVector) or the byte loops: made by
// withBlockCursor() alone, which makes the one this process scans with. The buffer stands right
// after the last token scanned once the cursor is destroyed; a lexeme stays valid until the next
// token is scanned. After DONE, readFailed() tells whether the input ended or a read failed.
template <bool kVector>
class BlockCursor : private SourceOwner<BlockSource<kVector>>, public Cursor<BlockSource<kVector>> {
  using Owner = SourceOwner<BlockSource<kVector>>;

 public:
  static constexpr bool kVectorScan = kVector;

  bool readFailed() const { return Owner::source->failed(); }
  // The buffer that a lexeme crossing blocks is kept in, if `lexeme`, the last token's, is all
  // it holds: its bytes may then be taken (Bytes::release) once the lexeme is no longer
  // needed, and the cursor starts a fresh one. Null otherwise.
  Bytes* spillHolding(std::string_view lexeme) const {
    Bytes& spill = Owner::source->spill();
    return lexeme.data() == spill.view().data() && lexeme.size() == spill.size() ? &spill : nullptr;
  }

 private:
  explicit BlockCursor(GuardedBuf& in)
      : Owner{std::make_unique<BlockSource<kVector>>(in)},
        Cursor<BlockSource<kVector>>(*Owner::source) {}
  // f(cursor), all of it in this one function, which makes the cursor: there it stays in
  // registers, where a loop handed the cursor by reference keeps its place in memory, stored
  // and loaded again on every token, since the stores of what the loop counts into might reach
  // it. The vector scan's is also built with the vector cursor's instructions.
  template <typename F>
  [[gnu::flatten, LEXER_VECTOR_CODE]] static decltype(auto) withVector(GuardedBuf& in, F&& f) {
    static_assert(kVector);
    BlockCursor cursor(in);
    return f(cursor);
  }
  template <typename F>
  [[gnu::flatten]] static decltype(auto) withBytes(GuardedBuf& in, F&& f) {
    static_assert(!kVector);
    BlockCursor cursor(in);
    return f(cursor);
  }
  template <typename F>
  friend decltype(auto) withBlockCursor(GuardedBuf& in, F&& f);
};

template <typename F>
decltype(auto) withBlockCursor(GuardedBuf& in, F&& f) {
  if (vectorScanOn()) return BlockCursor<true>::withVector(in, std::forward<F>(f));
  return BlockCursor<false>::withBytes(in, std::forward<F>(f));
}

}  // namespace lexer

#endif

#ifndef LEXER_SCANNER_BLOCK_H
#define LEXER_SCANNER_BLOCK_H

#include <cstddef>
#include <cstring>
#include <memory>
#include <streambuf>
#include <string_view>

#include "scanner/grammar.h"
#include "token/token.h"

namespace lexer {

// A stream buffer whose every get area is followed by kGuard and then kPadding more readable
// bytes. Subclasses fill block() in underflow() and hand it out with publish(), the only way
// the get area is set. Over such a buffer the scanning loops need no test for the end of a
// block, and short lexemes can be copied as one fixed-size block.
class GuardedBuf : public std::streambuf {
 public:
  // A delimiter, so it ends every run of whitespace, digits and word bytes.
  static constexpr char kGuard = ';';
  static constexpr std::size_t kPadding = 16;
  static_assert(!IsSpace{}(kGuard) && !IsDigit{}(kGuard) && !InWord{}(kGuard));

  GuardedBuf(const GuardedBuf&) = delete;
  GuardedBuf& operator=(const GuardedBuf&) = delete;
  ~GuardedBuf() override;

 protected:
  // A block of `capacity` bytes (at least 1, at most INT_MAX); the get area starts empty.
  explicit GuardedBuf(std::size_t capacity);

  char* block() const { return buffer_.get(); }
  std::size_t capacity() const { return capacity_; }
  // Makes the bytes [from, to) of block() the get area, from <= to <= capacity().
  void publish(std::size_t from, std::size_t to);
  void publish(std::size_t n) { publish(0, n); }

 private:
  friend class BlockCursor;
  using std::streambuf::setg;

  const char* next() const { return gptr(); }
  const char* limit() const { return egptr(); }
  void consumeTo(const char* p) { gbump(static_cast<int>(p - gptr())); }

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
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

// A byte buffer for lexemes that run across blocks, with GuardedBuf::kPadding readable bytes
// after its content. Grows with realloc, which moves a large block by remapping its pages: a
// lexeme of many megabytes then costs about its own size in memory.
class Bytes {
 public:
  Bytes() = default;
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;
  ~Bytes();
  void append(const char* p, std::size_t n);
  void clear() { size_ = 0; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A token from a guarded buffer. At least GuardedBuf::kPadding readable bytes follow its
// lexeme, wherever the lexeme lies.
class BlockToken {
 public:
  Token::TokenType type() const { return type_; }
  std::string_view lexeme() const { return lexeme_; }

 private:
  friend class BlockCursor;
  BlockToken(Token::TokenType type, std::string_view lexeme) : type_(type), lexeme_(lexeme) {}
  Token::TokenType type_;
  std::string_view lexeme_;
};

// The cursor that scanToken() reads a guarded buffer with. It keeps its place in the block
// to itself and hands the consumed bytes back to the buffer only when it moves to the next
// block or when it is destroyed, so the buffer must not be read by anyone else while the
// cursor lives. A lexeme stays valid until the next token is scanned. Once the input has
// ended it reads no more.
class BlockCursor {
 public:
  using Result = BlockToken;

  explicit BlockCursor(GuardedBuf& in);
  // Hands back to the buffer what was consumed, so that the buffer then stands right after
  // the last token scanned.
  ~BlockCursor();
  BlockCursor(const BlockCursor&) = delete;
  BlockCursor& operator=(const BlockCursor&) = delete;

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
  void open() { start_ = p_; }
  std::string_view lexeme() {
    if (spilled_) return spilledLexeme();
    return {start_, static_cast<std::size_t>(p_ - start_)};
  }
  void skipLine() {
    spilled_ = false;
    p_ = lineEnd(*source_, p_, end_);
    end_ = source_->end;
  }
  Result make(Token::TokenType type) {
    if (spilled_) {
      spilled_ = false;
      return {type, spilledLexeme()};
    }
    return {type, {start_, static_cast<std::size_t>(p_ - start_)}};
  }
  Result error(ScanError) { return make(Token::ERR); }
  Result end() { return {Token::DONE, {}}; }

 private:
  // What the slow paths need. It lives apart from the cursor, which is passed to nothing that
  // is not inlined: so the compiler can keep the place in the block in registers.
  struct Source {
    GuardedBuf* in;
    const char* end;  // of the block that the last refill made
    bool ended = false;
    Bytes spill;
  };

  // The loops keep the place in locals: a store through a char pointer could alias the
  // members, and the compiler would reload them on every byte.
  template <typename Pred>
  void run(Pred in, bool keep) {
    const char* p = p_;
    for (;;) {
      const char* const e = end_;
      if constexpr (Pred{}(GuardedBuf::kGuard)) {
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
  // Moves to the next block; with `keep`, what this block held of the open lexeme is kept.
  // False at the end of input.
  bool refill(bool keep) {
    if (keep) keepLexeme(*source_, start_, end_, !spilled_);
    spilled_ = spilled_ || keep;
    p_ = start_ = nextBlock(*source_, end_);
    end_ = source_->end;
    return p_ != end_;
  }
  std::string_view spilledLexeme() {
    const std::string_view text = keepLexeme(*source_, start_, p_, false);
    start_ = p_;
    return text;
  }

  static std::string_view keepLexeme(Source& s, const char* from, const char* to, bool first);
  // Hands the block up to `end` back and returns the start of the next one; at the end of
  // input, a place that is the end of an empty block.
  static const char* nextBlock(Source& s, const char* end);
  // Just past the next line feed, or the end of input.
  static const char* lineEnd(Source& s, const char* p, const char* end);

  std::unique_ptr<Source> source_;
  const char* p_;
  const char* end_;
  const char* start_;
  bool spilled_ = false;
};

}  // namespace lexer

#endif

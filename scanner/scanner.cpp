#include "scanner/scanner.h"

#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "scanner/block.h"
#include "scanner/grammar.h"

using lexer::kBytes;

bool isDelimiter(int ch) {
  return ch >= 0 && ch < 256 && kBytes.cls[static_cast<std::size_t>(ch)] == lexer::kDelimiter;
}

namespace lexer {

namespace {

// The protected get-area members of std::streambuf, reached through pointers to members so
// that they work on any stream buffer.
struct GetArea : std::streambuf {
  static const char* next(std::streambuf& b) { return (b.*&GetArea::gptr)(); }
  static const char* end(std::streambuf& b) { return (b.*&GetArea::egptr)(); }
  static void bump(std::streambuf& b, int n) { (b.*&GetArea::gbump)(n); }
};

struct Lines {
  std::uint64_t line = 1;
  std::uint64_t lineStart = 0;  // offset of the first byte of the line
};

struct ScanState {
  explicit ScanState(std::streambuf& s, bool track) : source(&s), trackLines(track) {}

  std::streambuf* source;
  Bytes spill;
  std::uint64_t offset = 0;  // bytes consumed
  bool ended = false;
  bool trackLines;
  Lines lines;
  Position position{0, 0};
  // The window when the buffer has no get area: one byte read with sgetc. Here, not in the
  // cursor, because a lexeme may be borrowed from it after the call.
  char byte[2] = {0, 0};
};

// The cursor that scanToken() reads any stream buffer with: the buffer's get area in place
// when it has one, else one byte at a time through sgetc and sbumpc. What a token consumed is
// handed back to the buffer before the token is returned.
class StreamCursor {
 public:
  struct Result {
    Token::TokenType type;
    std::string_view lexeme;
    ScanError error;
  };

  explicit StreamCursor(ScanState& s) : s_(s) { attach(); }
  StreamCursor(const StreamCursor&) = delete;
  StreamCursor& operator=(const StreamCursor&) = delete;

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
    lexemeOffset_ = offsetOf(p_);
    if (s_.trackLines) notePosition();
  }
  std::string_view lexeme() {
    if (!spilled_) return {start_, static_cast<std::size_t>(p_ - start_)};
    s_.spill.append(start_, static_cast<std::size_t>(p_ - start_));
    start_ = p_;
    return s_.spill.view();
  }
  void skipLine() {
    spilled_ = false;
    for (;;) {
      const void* lf = std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_));
      if (lf != nullptr) {
        p_ = static_cast<const char*>(lf) + 1;
        return;
      }
      p_ = end_;
      if (!refill(false)) return;
    }
  }
  Result make(Token::TokenType type) { return finish(type, ScanError::kNone); }
  Result error(ScanError why) { return finish(Token::ERR, why); }
  Result end() {
    lexemeOffset_ = offsetOf(p_);
    if (s_.trackLines) notePosition();
    commit();
    return {Token::DONE, {}, ScanError::kNone};
  }

  std::uint64_t lexemeOffset() const { return lexemeOffset_; }

 private:
  template <typename Pred>
  void run(Pred in, bool keep) {
    const char* p = p_;
    for (;;) {
      const char* const e = end_;
      while (p != e && in(static_cast<unsigned char>(*p)))
        ++p;
      p_ = p;
      if (p != e || !refill(keep)) return;
      p = p_;
    }
  }

  Result finish(Token::TokenType type, ScanError why) {
    const std::string_view text = lexeme();
    commit();
    return {type, text, why};
  }

  std::uint64_t offsetOf(const char* p) const {
    return s_.offset + static_cast<std::uint64_t>(p - window_);
  }

  void countLines(const char* from, const char* to) {
    for (const char* q = from;
         (q = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(to - q))));
         ++q) {
      ++s_.lines.line;
      s_.lines.lineStart = offsetOf(q) + 1;
    }
  }
  void notePosition() {
    countLines(counted_, p_);
    counted_ = p_;
    s_.position = {s_.lines.line, lexemeOffset_ - s_.lines.lineStart + 1};
  }

  void attach() {
    single_ = false;
    window_ = p_ = GetArea::next(*s_.source);
    end_ = GetArea::end(*s_.source);
    if (p_ == nullptr || p_ >= end_) window_ = p_ = end_ = &s_.byte[1];
    counted_ = start_ = p_;
  }

  // Hands the bytes scanned in this window back to the buffer.
  void commit() {
    std::ptrdiff_t n = p_ - window_;
    s_.offset += static_cast<std::uint64_t>(n);
    window_ = p_;
    if (n == 0) return;
    if (single_) {
      s_.source->sbumpc();
      return;
    }
    while (n > 0) {
      const int step = n > INT_MAX ? INT_MAX : static_cast<int>(n);
      GetArea::bump(*s_.source, step);
      n -= step;
    }
  }

  bool refill(bool keep) {
    if (s_.ended) return false;
    if (keep) {
      if (!spilled_) s_.spill.clear();
      spilled_ = true;
      s_.spill.append(start_, static_cast<std::size_t>(end_ - start_));
    }
    if (s_.trackLines) countLines(counted_, end_);
    commit();
    const int c = s_.source->sgetc();
    if (c == std::char_traits<char>::eof()) {
      s_.ended = true;
      window_ = p_ = end_ = start_ = counted_ = &s_.byte[1];
      single_ = false;
      return false;
    }
    attach();
    if (p_ == end_) {
      single_ = true;
      s_.byte[0] = std::char_traits<char>::to_char_type(c);
      window_ = p_ = counted_ = start_ = &s_.byte[0];
      end_ = &s_.byte[1];
    }
    return true;
  }

  ScanState& s_;
  const char* window_ = nullptr;  // the part of the window before it is not yet handed back
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  const char* start_ = nullptr;
  const char* counted_ = nullptr;  // line feeds before it are counted
  std::uint64_t lexemeOffset_ = 0;
  bool spilled_ = false;
  bool single_ = false;  // the window is s_.byte[0], read with sgetc: the buffer has no get area
};

}  // namespace

struct Scanner::State {
  ScanState scan;
};

Scanner::Scanner(std::streambuf& source, bool trackLines)
    : state_(std::make_unique<State>(State{ScanState(source, trackLines)})) {}
Scanner::Scanner(Scanner&& other) noexcept = default;
Scanner& Scanner::operator=(Scanner&& other) noexcept = default;
Scanner::~Scanner() = default;

ScannedToken Scanner::next() {
  StreamCursor c(state_->scan);
  const StreamCursor::Result r = scanToken(c);
  return {r.type, r.lexeme, c.lexemeOffset(), r.error};
}

Position Scanner::position() const {
  return state_->scan.position;
}

}  // namespace lexer

Token getToken(std::istream& in) {
  const std::istream::sentry ok(in, true);
  if (!ok) return Token(Token::DONE, std::string());
  lexer::ScanState state(*in.rdbuf(), false);
  Token token(Token::DONE, std::string());
  try {
    lexer::StreamCursor c(state);
    const lexer::StreamCursor::Result r = lexer::scanToken(c);
    token = Token(r.type, std::string(r.lexeme));
  } catch (...) {
    // As istream's own functions do: badbit, and the exception only if it was asked for.
    try {
      in.setstate(std::ios_base::badbit);
    } catch (const std::ios_base::failure&) {
    }
    if ((in.exceptions() & std::ios_base::badbit) != 0) throw;
    return token;
  }
  if (state.ended) in.setstate(std::ios_base::eofbit);
  return token;
}

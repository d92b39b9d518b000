#include "scanner/scanner.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "scanner/bytes.h"
#include "scanner/classify.h"
#include "scanner/cursor.h"
#include "scanner/grammar.h"

namespace lexer {
inline namespace v2 {

bool isDelimiter(int ch) {
  return ch >= 0 && ch < 256 && kBytes.cls[static_cast<std::size_t>(ch)] == kDelimiter;
}

std::string_view describe(ScanError error) {
  switch (error) {
    case ScanError::kNone: break;
    case ScanError::kSlashAtEnd: return "a slash at the end of the input";
    case ScanError::kSlashNotComment: return "a slash that does not begin a comment";
    case ScanError::kBadNumber:
      return "digits followed by a letter or another byte that cannot end a number";
    case ScanError::kStringCutByLine: return "a string constant cut by the end of its line";
    case ScanError::kStringCutByEnd: return "a string constant cut by the end of the input";
    case ScanError::kBadByte: return "a byte that cannot begin a token";
  }
  return {};
}

namespace {

// The protected get-area members of std::streambuf, reached through pointers to members so
// that they work on any stream buffer.
struct GetArea : std::streambuf {
  static const char* next(std::streambuf& b) { return (b.*&GetArea::gptr)(); }
  static const char* end(std::streambuf& b) { return (b.*&GetArea::egptr)(); }
  static void bump(std::streambuf& b, int n) { (b.*&GetArea::gbump)(n); }
};

// What a cursor over a stream buffer or a text makes of a token.
struct Scanned {
  Token::TokenType type;
  std::string_view lexeme;
  ScanError error;
};

struct Lines {
  std::uint64_t line = 1;
  std::uint64_t lineStart = 0;  // offset of the first byte of the line
};

[[gnu::noinline]] void countManyLines(Lines& lines, const char* from, const char* to,
                                      std::uint64_t at) {
  for (const char* q = from;
       (q = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(to - q))));
       ++q) {
    ++lines.line;
    lines.lineStart = at + static_cast<std::uint64_t>(q - from) + 1;
  }
}

// Counts the line feeds of [from, to), whose first byte is at offset `at`. The few bytes
// between two tokens are looked at one by one, without a call.
inline void countLines(Lines& lines, const char* from, const char* to, std::uint64_t at) {
  if (to - from > 16) {
    countManyLines(lines, from, to, at);
    return;
  }
  for (const char* q = from; q < to; ++q) {
    if (*q == '\n') {
      ++lines.line;
      lines.lineStart = at + static_cast<std::uint64_t>(q - from) + 1;
    }
  }
}

struct ScanState {
  ScanState(std::streambuf& s, const ScanOptions& o)
      : source(&s),
        offset(o.offset),
        trackLines(o.trackLines),
        // Unsigned arithmetic: a column larger than the offset still gives the right columns.
        lines{o.line, o.offset - (o.column - 1)} {}

  std::streambuf* source;
  Bytes spill;
  std::uint64_t offset;  // of the next byte to consume
  bool ended = false;
  bool trackLines;
  Lines lines;
  Position position;  // of the last token opened
  // The window when the buffer has no get area: one byte read with sgetc. Here, not in the
  // cursor, because a lexeme may be borrowed from it after the call.
  char byte[2] = {0, 0};
};

// The windows of any stream buffer, for a Cursor: the buffer's get area in place when it has
// one, else one byte at a time through sgetc and sbumpc. What a token consumed is handed back
// to the buffer before the token is returned.
class StreamSource {
 public:
  using Result = Scanned;
  static constexpr bool kGuarded = false;
  static constexpr bool kClassified = false;

  explicit StreamSource(ScanState& s) : s_(s) {}
  StreamSource(const StreamSource&) = delete;
  StreamSource& operator=(const StreamSource&) = delete;

  Window first() { return attach(); }

  Window next(const char* to) {
    if (s_.ended) return {to, to};
    if (s_.trackLines) countLines(counted_, to);
    commit(to);
    const int c = s_.source->sgetc();
    if (c == std::char_traits<char>::eof()) {
      s_.ended = true;
      single_ = false;
      window_ = counted_ = &s_.byte[1];
      return {window_, window_};
    }
    const Window w = attach();
    if (w.begin != w.end) return w;
    single_ = true;
    s_.byte[0] = std::char_traits<char>::to_char_type(c);
    window_ = counted_ = &s_.byte[0];
    return {&s_.byte[0], &s_.byte[1]};
  }

  Bytes& spill() { return s_.spill; }
  bool failed() const { return false; }

  void opened(const char* p) {
    lexemeOffset_ = offsetOf(p);
    if (s_.trackLines) notePosition(p);
  }
  Result make(Token::TokenType type, std::string_view lexeme, ScanError why, const char* end) {
    // No other token holds a line feed: the next call starts counting after this one.
    if (type == Token::ERR && s_.trackLines) countLines(counted_, end);
    commit(end);
    return {type, lexeme, why};
  }
  Result ended(const char* p) {
    lexemeOffset_ = offsetOf(p);
    if (s_.trackLines) notePosition(p);
    commit(p);
    return {Token::DONE, {}, ScanError::kNone};
  }
  void leave(const char*) {}

  std::uint64_t lexemeOffset() const { return lexemeOffset_; }

 private:
  std::uint64_t offsetOf(const char* p) const {
    return s_.offset + static_cast<std::uint64_t>(p - window_);
  }

  void countLines(const char* from, const char* to) {
    lexer::countLines(s_.lines, from, to, offsetOf(from));
  }
  void notePosition(const char* p) {
    countLines(counted_, p);
    counted_ = p;
    s_.position = {s_.lines.line, lexemeOffset_ - s_.lines.lineStart + 1};
  }

  Window attach() {
    single_ = false;
    const char* begin = GetArea::next(*s_.source);
    const char* end = GetArea::end(*s_.source);
    if (begin == nullptr || begin >= end) begin = end = &s_.byte[1];
    window_ = counted_ = begin;
    return {begin, end};
  }

  // Hands the bytes of this window before `to` back to the buffer.
  void commit(const char* to) {
    std::ptrdiff_t n = to - window_;
    s_.offset += static_cast<std::uint64_t>(n);
    window_ = to;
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

  ScanState& s_;
  const char* window_ = nullptr;   // the part of the window before it is handed back
  const char* counted_ = nullptr;  // line feeds before it are counted
  std::uint64_t lexemeOffset_ = 0;
  bool single_ = false;  // the window is s_.byte[0], read with sgetc: the buffer has no get area
};

// Where a text source stands once the text has ended: every run stops.
constexpr ChunkStops allStops() {
  ChunkStops c{};
  for (std::uint64_t& stop : c.stop)
    stop = ~std::uint64_t{0};
  return c;
}
constexpr ChunkStops kEndedStops = allStops();

const char* chunkStart(const char* p) {
  return p - reinterpret_cast<std::uintptr_t>(p) % kChunk;
}

// A text in memory and where a scanner stands in it. With the vector scan the text is read in
// windows, each classified as it is entered: whole chunks in place, a window of them at a
// time, each window's end stopped in the masks of its last chunk, which is whole; the bytes
// before the first whole chunk, and the 64 to 127 after the last one but one (or a short text
// whole), from a copy laid out as the text's chunks are. So no chunk is read that is not
// wholly in the text. The windows follow one another in the text, so lexemes are views into
// it whatever windows they cross. Without the vector scan the text is one window, read by the
// byte loops.
//
// With the vector scan the text is also scanned in two parts: up to the start of the last line
// that starts 16 bytes or more before its end, where every lexeme has 16 bytes after it and is
// looked up as the guarded scan does; then the rest. No token runs across a line start.
struct TextState {
  TextState(std::string_view text, const ScanOptions& o)
      : begin(text.data() != nullptr ? text.data() : &kNoText),
        end(begin + text.size()),
        at(begin),
        offset(o.offset),
        trackLines(o.trackLines),
        lines{o.line, o.offset - (o.column - 1)},
        paddedEnd(begin),
        bodyBegin(begin),
        bodyEnd(begin),
        windowEnd(end) {
    if (!vectorScanOn()) return;
    const std::size_t head = static_cast<std::size_t>(chunkStart(begin + kChunk - 1) - begin);
    if (text.size() >= head + 2 * kChunk) {
      const std::size_t chunks = (text.size() - head) / kChunk;
      bodyBegin = begin + head;
      bodyEnd = bodyBegin + (chunks - 1) * kChunk;
      masks = std::make_unique<ChunkStops[]>(
          std::min(kWindow, static_cast<std::size_t>(bodyEnd - bodyBegin)) / kChunk + 1);
    }
    if (text.size() > Bytes::kPadding) {
      const void* lf = memrchr(begin, '\n', text.size() - Bytes::kPadding);
      if (lf != nullptr) paddedEnd = static_cast<const char*>(lf) + 1;
    }
    enter(begin, paddedEnd != begin ? paddedEnd : end);
  }

  // Enters the window that starts at `from`, the start of the text or of its second part or
  // the end of the window before, in the part that ends at `limit`. Out of line: it is taken
  // once in thousands of bytes.
  [[gnu::noinline]] Window enter(const char* from, const char* limit) {
    const char* const base = chunkStart(from);
    if (from == limit) {
      stops = &kEndedStops;
      windowBegin = base;
      windowEnd = from;
    } else if (base >= bodyBegin && from < bodyEnd) {
      windowEnd = std::min({limit, bodyEnd, base + kWindow});
      const auto n = static_cast<std::size_t>(windowEnd - base);
      classifyChunks(base, 0, n / kChunk + 1, static_cast<std::size_t>(from - base), n,
                     masks.get());
      stops = masks.get();
      windowBegin = base;
    } else {
      windowEnd = from < bodyBegin ? std::min(bodyBegin, limit) : limit;
      classifyCopy(from, windowEnd);
    }
    return {from, windowEnd};
  }

  // Classifies [from, to), of a few chunks, from a copy laid out as the text's chunks are.
  void classifyCopy(const char* from, const char* to) {
    windowBegin = chunkStart(from);
    const auto skip = static_cast<std::size_t>(from - windowBegin);
    const auto n = static_cast<std::size_t>(to - windowBegin);
    std::memcpy(copy + skip, from, static_cast<std::size_t>(to - from));
    classifyChunks(copy, skip / kChunk, n / kChunk + 1, skip, n, copyStops);
    stops = copyStops;
  }

  static constexpr char kNoText = 0;
  static constexpr std::size_t kWindow = std::size_t{64} << 10;
  // A short text takes at most 63 + 64 + 127 bytes from the start of its first chunk, and the
  // chunk of its end.
  static constexpr std::size_t kCopyChunks = 5;
  const char* begin;
  const char* end;
  const char* at;        // the next byte to scan
  std::uint64_t offset;  // of begin
  bool trackLines;
  Lines lines;
  Position position;      // of the last token opened
  const char* paddedEnd;  // of the first part; begin if there is none
  const char* bodyBegin;
  const char* bodyEnd;  // the chunks classified in place; empty for a short text
  // The window that holds `at`: its masks, the chunk they start at, and its end.
  const ChunkStops* stops = nullptr;
  const char* windowBegin = nullptr;
  const char* windowEnd;
  std::unique_ptr<ChunkStops[]> masks;
  alignas(kChunk) char copy[kCopyChunks * kChunk] = {};
  ChunkStops copyStops[kCopyChunks] = {};
  Bytes spill;  // what a Cursor asks of every source; a text source never spills
};

// The windows of a text, for a Cursor: lexemes are views into the text. With kFirstPart, the
// text's first part, whose lexemes all have padding after them.
template <bool kFirstPart>
class TextSource {
 public:
  using Result = Scanned;
  static constexpr bool kGuarded = false;
  static constexpr bool kClassified = true;
  static constexpr bool kInPlace = true;
  static constexpr bool kPaddedText = kFirstPart;

  explicit TextSource(TextState& s) : s_(s), counted_(s.at) {}
  TextSource(const TextSource&) = delete;
  TextSource& operator=(const TextSource&) = delete;

  Window first() const { return {s_.at, s_.windowEnd}; }
  Window next(const char* to) { return s_.enter(to, kFirstPart ? s_.paddedEnd : s_.end); }
  const ChunkStops* stops() const { return s_.stops; }
  const char* chunkBase() const { return s_.windowBegin; }
  Bytes& spill() { return s_.spill; }
  bool failed() const { return false; }

  void opened(const char* p) {
    start_ = p;
    if (s_.trackLines) notePosition(p);
  }
  Result make(Token::TokenType type, std::string_view lexeme, ScanError why, const char* end) {
    if (type == Token::ERR && s_.trackLines)
      countManyLines(s_.lines, counted_, end, offsetOf(counted_));
    s_.at = end;
    return {type, lexeme, why};
  }
  Result ended(const char* p) {
    opened(p);
    s_.at = p;
    return {Token::DONE, {}, ScanError::kNone};
  }
  void leave(const char*) {}

  std::uint64_t lexemeOffset() const { return offsetOf(start_); }

 private:
  std::uint64_t offsetOf(const char* p) const {
    return s_.offset + static_cast<std::uint64_t>(p - s_.begin);
  }
  void notePosition(const char* p) {
    countLines(s_.lines, counted_, p, offsetOf(counted_));
    counted_ = p;
    s_.position = {s_.lines.line, offsetOf(p) - s_.lines.lineStart + 1};
  }

  TextState& s_;
  const char* counted_;  // line feeds before it are counted
  const char* start_ = nullptr;
};

}  // namespace

struct Scanner::State {
  State(std::streambuf& source, const ScanOptions& options)
      : stream(std::in_place, source, options) {}
  State(std::string_view source, const ScanOptions& options)
      : text(std::in_place, source, options) {}

  // One of the two.
  std::optional<ScanState> stream;
  std::optional<TextState> text;
  // Over a stream, the lexemes of the token that next() returned last and of the token
  // peeked at since.
  Bytes current, ahead;
  Position position;  // of the token that next() returned last
  bool peeked = false;
  bool failed = false;
  ScannedToken peekedToken;
};

namespace {

// Templates, given the scanner's private state by deduction.
template <typename State>
[[gnu::noinline]] ScannedToken takePeeked(State& st) {
  std::swap(st.current, st.ahead);
  st.peeked = false;
  st.position = st.peekedToken.position;
  return st.peekedToken;
}

// The next token of `s`. A lexeme that varies is copied into `keep`, so that it outlives what
// the buffer and the spill hold; a fixed one is the kind's own text.
[[gnu::always_inline]] inline ScannedToken scanInto(ScanState& s, Bytes& keep) {
  StreamSource source(s);
  Cursor<StreamSource> c(source);
  const Scanned r = scanToken(c);
  std::string_view lexeme = kKinds[static_cast<std::size_t>(r.type)].text;
  if (lexeme.empty() && !r.lexeme.empty()) {
    if (r.lexeme.data() == s.spill.view().data()) {
      std::swap(keep, s.spill);
    } else {
      // Emptied first, so that growing it does not copy the lexeme it held before.
      keep.clear();
      char* to = keep.room(r.lexeme.size());
      std::memcpy(to, r.lexeme.data(), r.lexeme.size());
      keep.advance(to + r.lexeme.size());
    }
    lexeme = keep.view();
  }
  return {r.type, lexeme, source.lexemeOffset(), r.error, s.position};
}

// The next token of a stream; the scanner has failed if the buffer or an allocation throws.
template <typename State>
[[gnu::noinline]] ScannedToken scanStream(State& st, Bytes& keep) {
  try {
    return scanInto(*st.stream, keep);
  } catch (...) {
    st.failed = true;
    throw;
  }
}

// Scans the next token of `s` into `t`; in the first part, false instead at its end.
// Flattened: the cursor's loops inlined whole, whatever the size of the caller.
template <bool kFirstPart>
[[gnu::flatten]] bool scanTextPart(TextState& s, ScannedToken& t) {
  TextSource<kFirstPart> source(s);
  Cursor<TextSource<kFirstPart>> c(source);
  const Scanned r = scanToken(c);
  if (kFirstPart && r.type == Token::DONE) return false;
  t.type = r.type;
  t.lexeme = r.lexeme;
  t.offset = source.lexemeOffset();
  t.error = r.error;
  t.position = s.position;
  return true;
}

[[gnu::always_inline]] inline void scanText(TextState& s, ScannedToken& t) {
  if (s.at < s.paddedEnd) {
    if (scanTextPart<true>(s, t)) return;
    s.enter(s.paddedEnd, s.end);
  }
  scanTextPart<false>(s, t);
}

}  // namespace

Scanner::Scanner(std::string_view text) : Scanner(text, ScanOptions{}) {}
Scanner::Scanner(std::string_view text, const ScanOptions& options)
    : state_(std::make_unique<State>(text, options)) {}
Scanner::Scanner(std::streambuf& source, bool trackLines)
    : Scanner(source, ScanOptions{trackLines, 0, 1, 1}) {}
Scanner::Scanner(std::streambuf& source, const ScanOptions& options)
    : state_(std::make_unique<State>(source, options)) {}
Scanner::Scanner(Scanner&& other) noexcept = default;
Scanner& Scanner::operator=(Scanner&& other) noexcept = default;
Scanner::~Scanner() = default;

ScannedToken Scanner::next() {
  // Every return is of `t`, which is so made in place.
  ScannedToken t;
  if (!state_) return t;
  State& st = *state_;
  if (st.peeked) {
    t = takePeeked(st);
    return t;
  }
  if (st.text) {
    scanText(*st.text, t);
  } else {
    if (st.failed) return t;
    t = scanStream(st, st.current);
  }
  st.position = t.position;
  return t;
}

ScannedToken Scanner::peek() {
  if (!state_) return {};
  State& st = *state_;
  if (!st.peeked) {
    if (st.text) {
      scanText(*st.text, st.peekedToken);
    } else {
      if (st.failed) return {};
      st.peekedToken = scanStream(st, st.ahead);
    }
    st.peeked = true;
  }
  return st.peekedToken;
}

bool Scanner::failed() const {
  return state_ && state_->failed;
}

Position Scanner::position() const {
  return state_ ? state_->position : Position{};
}

Token getToken(std::istream& in) {
  const std::istream::sentry ok(in, true);
  if (!ok) return Token(Token::DONE, std::string());
  ScanState state(*in.rdbuf(), ScanOptions{});
  Token token(Token::DONE, std::string());
  try {
    StreamSource source(state);
    Cursor<StreamSource> c(source);
    const Scanned r = scanToken(c);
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

}  // namespace v2
}  // namespace lexer

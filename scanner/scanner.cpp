#include "scanner/scanner.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

enum ByteClass : std::uint8_t { kOther, kSpace, kDigit, kLetter, kQuote, kSlash, kDelimiter };

struct Tables {
  std::array<ByteClass, 256> cls{};
  std::array<Token::TokenType, 256> delimiter{};
  std::array<bool, 256> endsWord{};  // whitespace or a delimiter

  constexpr Tables() {
    for (int c = 0; c < 256; ++c) {
      ByteClass k = kOther;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') k = kSpace;
      if (c >= '0' && c <= '9') k = kDigit;
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) k = kLetter;
      if (c == '"') k = kQuote;
      if (c == '/') k = kSlash;
      cls[static_cast<std::size_t>(c)] = k;
      delimiter[static_cast<std::size_t>(c)] = Token::ERR;
    }
    const std::pair<char, Token::TokenType> delimiters[] = {
        {';', Token::SC},     {'(', Token::LPAREN},  {')', Token::RPAREN}, {'+', Token::PLUSOP},
        {'*', Token::STAROP}, {'-', Token::MINUSOP}, {'=', Token::EQOP},
    };
    for (const auto& [c, type] : delimiters) {
      cls[static_cast<unsigned char>(c)] = kDelimiter;
      delimiter[static_cast<unsigned char>(c)] = type;
    }
    for (std::size_t c = 0; c < 256; ++c)
      endsWord[c] = cls[c] == kSpace || cls[c] == kDelimiter;
  }
};

constexpr Tables kTables;

inline std::size_t u(char c) {
  return static_cast<unsigned char>(c);
}

// The protected get-area accessors of std::streambuf, reached through pointers to members so
// that they work on any stream buffer.
struct GetArea : std::streambuf {
  static const char* next(std::streambuf& b) { return (b.*&GetArea::gptr)(); }
  static const char* end(std::streambuf& b) { return (b.*&GetArea::egptr)(); }
  static void bump(std::streambuf& b, int n) { (b.*&GetArea::gbump)(n); }
};

Token::TokenType keyword(std::string_view word) {
  switch (word.size()) {
    case 3:
      if (word == "int") return Token::INTKW;
      break;
    case 5:
      if (word == "print") return Token::PRINTKW;
      break;
    case 6:
      if (word == "string") return Token::STRKW;
      break;
    default: break;
  }
  return Token::VAR;
}

}  // namespace

bool isDelimiter(int ch) {
  return ch >= 0 && ch < 256 && kTables.cls[static_cast<std::size_t>(ch)] == kDelimiter;
}

Token getToken(std::istream& in) {
  std::streambuf* source = in.rdbuf();
  if (source == nullptr) return Token(Token::DONE, std::string());
  Scanner scanner(*source);
  ScannedToken t = scanner.next();
  return Token(t.type, std::string(t.lexeme));
}

Scanner::Bytes::~Bytes() {
  std::free(data_);
}

void Scanner::Bytes::append(const char* p, std::size_t n) {
  if (n > capacity_ - size_) {
    std::size_t capacity = capacity_ < 64 ? 64 : capacity_;
    while (capacity - size_ < n) {
      if (capacity > SIZE_MAX / 2) throw std::bad_alloc();
      capacity *= 2;
    }
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
  }
  std::memcpy(data_ + size_, p, n);
  size_ += n;
}

void Scanner::attach() {
  single_ = false;
  mark_ = cur_ = GetArea::next(*source_);
  end_ = GetArea::end(*source_);
  if (cur_ == nullptr || cur_ > end_) mark_ = cur_ = end_ = nullptr;
}

void Scanner::commit() {
  if (single_) {
    if (cur_ != mark_) source_->sbumpc();
  } else {
    std::ptrdiff_t n = cur_ - mark_;
    while (n > 0) {
      const int step = n > INT_MAX ? INT_MAX : static_cast<int>(n);
      GetArea::bump(*source_, step);
      n -= step;
    }
  }
  mark_ = cur_;
}

// Consumes the window and makes the next one. False at the end of input.
bool Scanner::refill() {
  commit();
  const int c = source_->sgetc();
  if (c == std::char_traits<char>::eof()) {
    single_ = false;
    mark_ = cur_ = end_ = nullptr;
    return false;
  }
  attach();
  if (cur_ == end_) {
    single_ = true;
    byte_ = std::char_traits<char>::to_char_type(c);
    mark_ = cur_ = &byte_;
    end_ = &byte_ + 1;
  }
  return true;
}

std::string_view Scanner::taken(const char* from) {
  if (spill_.empty()) return {from, static_cast<std::size_t>(cur_ - from)};
  keep(from);
  return spilled();
}

ScannedToken Scanner::next() {
  attach();
  spill_.clear();
  for (;;) {
    while (cur_ == end_ || kTables.cls[u(*cur_)] == kSpace) {
      if (cur_ != end_) {
        ++cur_;
      } else if (!refill()) {
        return finish(Token::DONE, {});
      }
    }

    const char* start = cur_;
    const char first = *cur_++;
    switch (kTables.cls[u(first)]) {
      case kSlash: {
        if (cur_ == end_ && !refill()) return finish(Token::ERR, "/");
        if (*cur_ != '/') {
          spill_.append("/", 1);
          spill_.append(cur_++, 1);
          return finish(Token::ERR, spilled());
        }
        ++cur_;
        for (;;) {
          const void* lf = std::memchr(cur_, '\n', static_cast<std::size_t>(end_ - cur_));
          if (lf != nullptr) {
            cur_ = static_cast<const char*>(lf) + 1;
            break;
          }
          cur_ = end_;
          if (!refill()) break;
        }
        continue;
      }

      case kDelimiter: return finish(kTables.delimiter[u(first)], {start, 1});

      case kDigit:
        for (;;) {
          while (cur_ != end_ && kTables.cls[u(*cur_)] == kDigit)
            ++cur_;
          if (cur_ != end_) break;
          keep(start);
          if (!refill()) return finish(Token::ICONST, spilled());
          start = cur_;
        }
        if (kTables.endsWord[u(*cur_)]) return finish(Token::ICONST, taken(start));
        ++cur_;
        return finish(Token::ERR, taken(start));

      case kLetter: {
        for (;;) {
          while (cur_ != end_ && !kTables.endsWord[u(*cur_)])
            ++cur_;
          if (cur_ != end_) break;
          keep(start);
          const bool more = refill();
          start = cur_;
          if (!more) break;
        }
        const std::string_view word = taken(start);
        return finish(keyword(word), word);
      }

      case kQuote:
        for (;;) {
          while (cur_ != end_ && *cur_ != '"' && *cur_ != '\n')
            ++cur_;
          if (cur_ != end_) break;
          keep(start);
          if (!refill()) return finish(Token::ERR, spilled());
          start = cur_;
        }
        ++cur_;
        return finish(cur_[-1] == '"' ? Token::SCONST : Token::ERR, taken(start));

      case kSpace:
      case kOther: break;
    }
    return finish(Token::ERR, {start, 1});
  }
}

#include "scanner/scanner.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

using scanner_detail::GetArea;
using scanner_detail::keyword;
using scanner_detail::kTables;
using scanner_detail::u;
using scanner_detail::ByteClass::kDelimiter;
using scanner_detail::ByteClass::kDigit;
using scanner_detail::ByteClass::kLetter;
using scanner_detail::ByteClass::kOther;
using scanner_detail::ByteClass::kQuote;
using scanner_detail::ByteClass::kSlash;
using scanner_detail::ByteClass::kSpace;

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
  if (n == 0) return;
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
  if (cur_ == nullptr || cur_ >= end_) empty();
}

void Scanner::bumpLong(std::ptrdiff_t n) {
  while (n > 0) {
    const int step = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    GetArea::bump(*source_, step);
    n -= step;
  }
}

// Consumes the window and makes the next one. False at the end of input.
bool Scanner::refill() {
  commit();
  const int c = source_->sgetc();
  if (c == std::char_traits<char>::eof()) {
    single_ = false;
    empty();
    return false;
  }
  attach();
  if (cur_ == end_) {
    single_ = true;
    byte_[0] = std::char_traits<char>::to_char_type(c);
    mark_ = cur_ = &byte_[0];
    end_ = &byte_[1];
  }
  return true;
}

std::string_view Scanner::taken(const char* from) {
  if (spill_.empty()) return {from, static_cast<std::size_t>(cur_ - from)};
  keep(from);
  return spill_.view();
}

template <bool kGuarded, typename Inside>
bool Scanner::span(const char*& start, Inside inside) {
  const char* p = cur_;
  const char* e = end_;
  for (;;) {
    while ((kGuarded || p != e) && inside(*p))
      ++p;
    cur_ = p;
    if (p != e) return true;
    keep(start);
    const bool more = refill();
    start = p = cur_;
    e = end_;
    if (!more) return false;
  }
}

// The loops work on local copies of cur_ and end_: a store through a char pointer could
// alias the members, and the compiler would reload them on every byte.
template <bool kGuarded>
ScannedToken Scanner::scan() {
  attach();
  spill_.clear();
  for (;;) {
    const char* p = cur_;
    const char* e = end_;
    while ((kGuarded || p != e) && kTables.cls[u(*p)] == kSpace)
      ++p;
    cur_ = p;
    if (p == e) {
      if (!refill()) return finish(Token::DONE, {});
      continue;
    }

    const char* start = p;
    const char first = *p++;
    cur_ = p;
    switch (kTables.cls[u(first)]) {
      case kSlash: {
        if (p == e) {
          if (!refill()) return finish(Token::ERR, "/");
          p = cur_;
        }
        if (*p != '/') {
          spill_.append("/", 1);
          spill_.append(p, 1);
          cur_ = p + 1;
          return finish(Token::ERR, spill_.view());
        }
        cur_ = p + 1;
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
        if (!span<kGuarded>(start, [](char c) { return kTables.cls[u(c)] == kDigit; })) {
          return finish(Token::ICONST, taken(start));
        }
        if (kTables.endsWord[u(*cur_)]) return finish(Token::ICONST, taken(start));
        ++cur_;
        return finish(Token::ERR, taken(start));

      case kLetter: {
        span<kGuarded>(start, [](char c) { return !kTables.endsWord[u(c)]; });
        const std::string_view word = taken(start);
        return finish(keyword(word), word);
      }

      case kQuote:
        // The guard byte does not end a string: this loop tests for the end of the block.
        if (!span<false>(start, [](char c) { return c != '"' && c != '\n'; })) {
          return finish(Token::ERR, taken(start));
        }
        ++cur_;
        return finish(cur_[-1] == '"' ? Token::SCONST : Token::ERR, taken(start));

      case kSpace:
      case kOther: break;
    }
    return finish(Token::ERR, {start, 1});
  }
}

template ScannedToken Scanner::scan<true>();
template ScannedToken Scanner::scan<false>();

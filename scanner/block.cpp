#include "scanner/block.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace lexer {

namespace {

// Where a cursor stands once the input has ended: a guard with its padding.
const char kEnded[1 + GuardedBuf::kPadding] = {GuardedBuf::kGuard};

}  // namespace

GuardedBuf::GuardedBuf(std::size_t capacity)
    : buffer_(new char[(capacity < INT_MAX ? capacity : INT_MAX) + 1 + kPadding]()),
      capacity_(capacity < INT_MAX ? capacity : INT_MAX) {
  publish(0);
}

GuardedBuf::~GuardedBuf() = default;

void GuardedBuf::publish(std::size_t from, std::size_t to) {
  char* const b = buffer_.get();
  b[to] = kGuard;
  std::streambuf::setg(b, b + from, b + to);
}

GuardedString::GuardedString(std::string_view text, std::size_t chunk)
    : GuardedBuf(chunk == 0 ? (text.empty() ? 1 : text.size()) : chunk),
      text_(text),
      chunk_(capacity()) {}

GuardedString::int_type GuardedString::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (pos_ == text_.size()) return traits_type::eof();
  const std::size_t n = std::min(chunk_, text_.size() - pos_);
  std::memcpy(block(), text_.data() + pos_, n);
  pos_ += n;
  publish(n);
  return traits_type::to_int_type(*gptr());
}

Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  return *this;
}

Bytes::~Bytes() {
  std::free(data_);
}

void Bytes::append(const char* p, std::size_t n) {
  if (n == 0) return;
  constexpr std::size_t pad = GuardedBuf::kPadding;
  if (n + pad > capacity_ - size_) {
    if (n > SIZE_MAX / 4 - size_) throw std::bad_alloc();
    std::size_t capacity = capacity_ < 64 ? 64 : capacity_;
    while (capacity - size_ < n + pad)
      capacity *= 2;
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
  }
  std::memcpy(data_ + size_, p, n);
  size_ += n;
}

BlockCursor::BlockCursor(GuardedBuf& in)
    : source_(new Source{&in, in.limit(), false, Bytes()}),
      p_(in.next()),
      end_(in.limit()),
      start_(p_) {}

BlockCursor::~BlockCursor() {
  if (!source_->ended) source_->in->consumeTo(p_);
}

std::string_view BlockCursor::keepLexeme(Source& s, const char* from, const char* to, bool first) {
  if (first) s.spill.clear();
  s.spill.append(from, static_cast<std::size_t>(to - from));
  return s.spill.view();
}

const char* BlockCursor::nextBlock(Source& s, const char* end) {
  if (!s.ended) {
    s.in->consumeTo(end);
    if (!std::streambuf::traits_type::eq_int_type(s.in->sgetc(),
                                                  std::streambuf::traits_type::eof())) {
      s.end = s.in->limit();
      return s.in->next();
    }
    s.ended = true;
  }
  s.end = kEnded;
  return kEnded;
}

const char* BlockCursor::lineEnd(Source& s, const char* p, const char* end) {
  for (;;) {
    const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (lf != nullptr) {
      s.end = end;
      return static_cast<const char*>(lf) + 1;
    }
    p = nextBlock(s, end);
    end = s.end;
    if (p == end) return p;
  }
}

}  // namespace lexer

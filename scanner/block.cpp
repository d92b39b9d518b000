#include "scanner/block.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace lexer {

namespace {

// Where a cursor stands once the input has ended: a guard with its padding.
const char kEnded[1 + GuardedBuf::kPadding] = {kGuard};

// Blocks start on a cache line: the kernel copies into an aligned buffer several times as
// fast.
constexpr std::size_t kAlign = 64;

}  // namespace

GuardedBuf::GuardedBuf(std::size_t capacity)
    : capacity_(std::min<std::size_t>(std::max<std::size_t>(capacity, 1), INT_MAX)) {
  const std::size_t bytes = (capacity_ + 1 + kPadding + kAlign - 1) / kAlign * kAlign;
  buffer_.reset(static_cast<char*>(std::aligned_alloc(kAlign, bytes)));
  if (buffer_ == nullptr) throw std::bad_alloc();
  std::memset(buffer_.get(), 0, bytes);
  publish(0);
}

void GuardedBuf::Free::operator()(char* p) const {
  std::free(p);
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

Window BlockSource::next(const char* to) {
  if (!ended_) {
    in_->consumeTo(to);
    if (!std::streambuf::traits_type::eq_int_type(in_->sgetc(),
                                                  std::streambuf::traits_type::eof())) {
      return {in_->next(), in_->limit()};
    }
    ended_ = true;
  }
  return {kEnded, kEnded};
}

}  // namespace lexer

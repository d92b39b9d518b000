#include "scanner/block.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace lexer {

namespace {

// Where a cursor stands once the input has ended: a guard with its padding.
const char kEnded[1 + GuardedBuf::kPadding] = {kGuard};

}  // namespace

GuardedBuf::GuardedBuf(std::size_t capacity)
    : buffer_(new char[std::min<std::size_t>(std::max<std::size_t>(capacity, 1), INT_MAX) + 1 +
                       kPadding]()),
      capacity_(std::min<std::size_t>(std::max<std::size_t>(capacity, 1), INT_MAX)) {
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

#include "scanner/block.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace lexer {

namespace {

// Where a cursor stands once the input has ended: a guard with its padding, where every run
// stops.
alignas(kChunk) const char kEnded[1 + GuardedBuf::kPadding] = {kGuard};
const ChunkStops kEndedStops = {
    {~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}}};
static_assert(kRunClasses == 4);

// Blocks start on a cache line: the kernel copies into an aligned buffer several times as
// fast. A cache line is a whole number of chunks.
constexpr std::size_t kAlign = 64;
static_assert(kAlign % kChunk == 0);

constexpr std::size_t roundUp(std::size_t n, std::size_t to) {
  return (n + to - 1) / to * to;
}

std::size_t capacityOf(std::size_t asked) {
  return std::min<std::size_t>(std::max<std::size_t>(asked, 1), INT_MAX);
}

// The block, its guard and padding, up to the end of a chunk and of a cache line: so the
// chunk that holds the guard is readable whole, whatever the padding.
std::size_t blockBytes(std::size_t capacity) {
  return roundUp(roundUp(capacity + 1 + GuardedBuf::kPadding, kChunk), kAlign);
}

// The masks of every chunk that a get area of `capacity` bytes can touch.
std::size_t chunksOf(std::size_t capacity) {
  return capacity / kChunk + 1;
}

}  // namespace

std::size_t GuardedBuf::footprint(std::size_t capacity) {
  const std::size_t c = capacityOf(capacity);
  return blockBytes(c) + chunksOf(c) * sizeof(ChunkStops);
}

GuardedBuf::GuardedBuf(std::size_t capacity) : capacity_(capacityOf(capacity)) {
  const std::size_t bytes = blockBytes(capacity_);
  buffer_.reset(static_cast<char*>(std::aligned_alloc(kAlign, bytes)));
  if (buffer_ == nullptr) throw std::bad_alloc();
  std::memset(buffer_.get(), 0, bytes);
  publish(0);
}

void GuardedBuf::Free::operator()(char* p) const {
  std::free(p);
}

GuardedBuf::~GuardedBuf() = default;

ChunkStops* GuardedBuf::stops() {
  if (stops_ == nullptr) stops_.reset(new ChunkStops[chunksOf(capacity_)]());
  return stops_.get();
}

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

template <bool kVector>
Window BlockSource<kVector>::nextBlock(const char* to) {
  if (!ended_) {
    in_->consumeTo(to);
    if (!std::streambuf::traits_type::eq_int_type(in_->sgetc(),
                                                  std::streambuf::traits_type::eof())) {
      return classified({in_->next(), in_->limit()});
    }
    ended_ = true;
  }
  stops_ = kVector ? &kEndedStops : nullptr;
  base_ = limit_ = kEnded;
  return {kEnded, kEnded};
}

template <bool kVector>
Window BlockSource<kVector>::classified(Window w) {
  limit_ = w.end;
  if constexpr (kVector) {
    base_ = in_->block();
    stops_ = in_->stops();
    stretch_ = first_;
    w.end = stretch(w.begin);
  }
  return w;
}

template <bool kVector>
const char* BlockSource<kVector>::stretch(const char* p) {
  const auto from = static_cast<std::size_t>(p - base_) / kChunk;
  const auto limit = static_cast<std::size_t>(limit_ - base_);
  const std::size_t to = from + std::min(stretch_, limit / kChunk + 1);
  stretch_ = std::min(stretch_, limit / kChunk + 1) * 2;
  ChunkStops* const stops = in_->stops();
  const auto begin = static_cast<std::size_t>(p - base_);
  if (to * kChunk < limit) {
    classifyChunks(base_, from, to, begin, to * kChunk, stops);
    return base_ + to * kChunk;
  }
  classifyChunks(base_, from, limit / kChunk + 1, begin, limit, stops);
  return limit_;
}

template class BlockSource<true>;
template class BlockSource<false>;

}  // namespace lexer

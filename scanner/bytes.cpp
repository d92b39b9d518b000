/*
 * Holds the content in one block that realloc enlarges, so growth may move it and invalidate
 * earlier pointers.
 */
#include "scanner/bytes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace lexer {

Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

// Swapping hands the old buffer to `other` to free later, and makes self-assignment harmless.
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
  std::memcpy(room(n), p, n);
  size_ += n;
}

void Bytes::grow(std::size_t n, bool exactly) {
  // Keeps the sums and doublings below from wrapping around.
  if (n > SIZE_MAX / 4 - size_) throw std::bad_alloc();
  std::size_t capacity = capacity_ < 64 ? 64 : capacity_;
  if (exactly) {
    capacity = size_ + n + kPadding;
  } else {
    // With 60 bytes held in 64 and 10 more asked, 4 free is under 26, so capacity doubles to 128.
    while (capacity - size_ < n + kPadding)
      capacity *= 2;
  }
  void* grown = std::realloc(data_, capacity);
  // A failed realloc leaves the old block intact, still owned by data_.
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

}  // namespace lexer

#ifndef LEXER_SCANNER_BYTES_H
#define LEXER_SCANNER_BYTES_H

#include <cstddef>
#include <string_view>

namespace lexer {

// A growable byte buffer with kPadding readable bytes after its content, so that a short
// text in it can be read as whole words. Grows with realloc, which moves a large block by
// remapping its pages: a text of many megabytes then costs about its own size in memory.
// Throws std::bad_alloc when memory runs out.
class Bytes {
 public:
  static constexpr std::size_t kPadding = 16;

  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;
  ~Bytes();

  // Room for n more bytes at the end, valid until the buffer next changes.
  char* room(std::size_t n) {
    if (capacity_ - size_ < n + kPadding) grow(n);
    return data_ + size_;
  }
  // The bytes up to `end`, written into room(), become part of the content.
  void advance(char* end) { size_ = static_cast<std::size_t>(end - data_); }
  void append(const char* p, std::size_t n);
  void append(std::string_view s) { append(s.data(), s.size()); }
  // Makes sure that `n` bytes fit without growing, taking no more than that.
  void reserve(std::size_t n) {
    if (n > size_ && capacity_ - size_ < n - size_ + kPadding) grow(n - size_, true);
  }
  void clear() { size_ = 0; }
  // Gives up the buffer, which the caller then owns and frees with std::free; null if there is
  // none. The buffer is left empty.
  char* release() {
    size_ = 0;
    capacity_ = 0;
    char* p = data_;
    data_ = nullptr;
    return p;
  }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_ < kPadding ? 0 : capacity_ - kPadding; }
  std::string_view view() const { return {data_, size_}; }

 private:
  // Room for n more bytes: exactly that, or, as the content grows, at least twice as much.
  void grow(std::size_t n, bool exactly = false);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace lexer

#endif

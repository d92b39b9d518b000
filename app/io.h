#ifndef LEXER_APP_IO_H
#define LEXER_APP_IO_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

#include "scanner/block.h"

// Calls `call` again for as long as it fails with EINTR; returns what it last returned.
template <typename Call>
auto retryInterrupted(Call call) {
  for (;;) {
    const auto r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Writes all of `bytes` to `fd`: 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view bytes);

// The offset that stands for "up to the end of the file".
inline constexpr std::uint64_t kToTheEnd = std::numeric_limits<std::uint64_t>::max();

// Input from a file descriptor through a guarded buffer of `capacity` bytes: read from its
// offset, or a range [from, to) of a file read with pread (to kToTheEnd: until the file ends).
// The end of input is final: once a read has returned 0 or failed, the descriptor is not read
// again. A failed read ends the input as failed(), its errno kept in error().
class FdInBuf : public lexer::GuardedBuf {
 public:
  // `beforeRead`, if given, is called before each read, which may block.
  FdInBuf(int fd, std::size_t capacity, std::function<void()> beforeRead = {});
  FdInBuf(int fd, std::size_t capacity, std::uint64_t from, std::uint64_t to);

  // Reads the range [from, to) from now on, as if newly made.
  void restart(std::uint64_t from, std::uint64_t to);

  int error() const { return error_; }
  // For a range: the offset just past the last byte read.
  std::uint64_t position() const { return pos_; }

 protected:
  int_type underflow() override;

 private:
  int fd_;
  bool positioned_;
  std::uint64_t pos_ = 0;
  std::uint64_t to_ = kToTheEnd;
  std::function<void()> beforeRead_;
  bool ended_ = false;
  int error_ = 0;
};

#endif

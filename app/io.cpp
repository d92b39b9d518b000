#include "app/io.h"

#include <algorithm>
#include <utility>

#include <unistd.h>

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retryInterrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

FdInBuf::FdInBuf(int fd, std::size_t capacity, std::function<void()> beforeRead)
    : GuardedBuf(capacity), fd_(fd), positioned_(false), beforeRead_(std::move(beforeRead)) {}

FdInBuf::FdInBuf(int fd, std::size_t capacity, std::uint64_t from, std::uint64_t to)
    : GuardedBuf(capacity), fd_(fd), positioned_(true), pos_(from), to_(to) {}

void FdInBuf::restart(std::uint64_t from, std::uint64_t to) {
  publish(0);
  pos_ = from;
  to_ = to;
  ended_ = false;
  error_ = 0;
}

FdInBuf::int_type FdInBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (ended_ || pos_ >= to_) return traits_type::eof();
  if (beforeRead_) beforeRead_();
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(capacity(), to_ - pos_));
  const ssize_t n = retryInterrupted([&] {
    return positioned_ ? ::pread(fd_, block(), want, static_cast<off_t>(pos_))
                       : ::read(fd_, block(), want);
  });
  if (n <= 0) {
    ended_ = true;
    if (n < 0) {
      error_ = errno;
      fail();
    }
    return traits_type::eof();
  }
  pos_ += static_cast<std::uint64_t>(n);
  publish(static_cast<std::size_t>(n));
  return traits_type::to_int_type(*gptr());
}

#include "app/io.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "app/faults.h"

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retryInterrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void growPipe(int fd, std::size_t bytes) {
#ifdef F_SETPIPE_SZ
  if (bytes == 0) return;
  const int holds = ::fcntl(fd, F_GETPIPE_SZ);
  if (holds < 0) return;  // not a pipe
  // Beyond the largest size the system allows, or for a user who holds many pipe buffers
  // already, the call fails: a smaller size may still be allowed.
  for (std::size_t n = std::min<std::size_t>(bytes, INT_MAX); n > static_cast<std::size_t>(holds);
       n /= 2) {
    if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(n)) >= 0) return;
  }
#else
  static_cast<void>(fd);
  static_cast<void>(bytes);
#endif
}

FdBuf::int_type FdBuf::endAfter(long n) {
  if (n < 0) {
    error_ = errno;
    fail();
  }
  return endHere();
}

FdBuf::int_type FdBuf::endHere() {
  ended_ = true;
  return traits_type::eof();
}

FdInBuf::FdInBuf(int fd, std::size_t capacity, std::function<void()> beforeRead,
                 std::uint64_t limit)
    : FdBuf(fd, capacity), beforeRead_(std::move(beforeRead)), left_(limit) {}

FdInBuf::int_type FdInBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (ended()) return traits_type::eof();
  if (left_ == 0) return endHere();
  if (beforeRead_) beforeRead_();
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity(), left_));
  const ssize_t n = retryInterrupted([&] { return ::read(fd(), block(), want); });
  if (n <= 0) return endAfter(n);
  left_ -= static_cast<std::uint64_t>(n);
  publish(static_cast<std::size_t>(n));
  return traits_type::to_int_type(*gptr());
}

RangeInBuf::RangeInBuf(int fd, std::size_t capacity, std::uint64_t fileEnd)
    : FdBuf(fd, capacity), fileEnd_(fileEnd) {}

void RangeInBuf::restart(std::uint64_t from, std::uint64_t to, bool exact) {
  publish(0);
  reopen();
  // The line start at or after `from` follows the first line feed from the byte before it.
  pos_ = exact ? from : from - 1;
  to_ = to;
  phase_ = exact ? Phase::kBody : Phase::kStart;
  lineEnded_ = false;
  cut_ = false;
  lastLineRead_ = kFirstLastLineRead;
}

long RangeInBuf::readAt(std::size_t want) {
  const Faults& f = faults();
  // Cut for good: a read stops there, and from there on finds the end.
  if (pos_ + want > f.cutAt) want = pos_ >= f.cutAt ? 0 : static_cast<std::size_t>(f.cutAt - pos_);
  // Short once: a read across it stops there, and the one from there finds the end.
  if (pos_ <= f.shortAt && pos_ + want > f.shortAt)
    want = static_cast<std::size_t>(f.shortAt - pos_);
  const ssize_t n =
      retryInterrupted([&] { return ::pread(fd(), block(), want, static_cast<off_t>(pos_)); });
  if (n == 0 && pos_ < fileEnd_) cut_ = true;
  return static_cast<long>(n);
}

RangeInBuf::int_type RangeInBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (ended()) return traits_type::eof();
  for (;;) {
    switch (phase_) {
      case Phase::kStart: {
        // A line feed at the nominal end's last byte or later starts no line before it.
        const std::uint64_t bound = to_ == kToTheEnd ? kToTheEnd : to_ - 1;
        if (pos_ >= bound) return endHere();
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity(), bound - pos_));
        const long n = readAt(want);
        if (n <= 0) return endAfter(n);
        const auto got = static_cast<std::size_t>(n);
        const void* lf = std::memchr(block(), '\n', got);
        pos_ += got;
        if (lf == nullptr) continue;
        phase_ = Phase::kBody;
        lineEnded_ = block()[got - 1] == '\n';
        publish(static_cast<std::size_t>(static_cast<const char*>(lf) - block()) + 1, got);
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        continue;
      }
      case Phase::kBody: {
        if (pos_ >= to_) {
          phase_ = Phase::kLastLine;
          continue;
        }
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity(), to_ - pos_));
        const long n = readAt(want);
        if (n <= 0) return endAfter(n);
        const auto got = static_cast<std::size_t>(n);
        pos_ += got;
        lineEnded_ = block()[got - 1] == '\n';
        publish(got);
        return traits_type::to_int_type(*gptr());
      }
      case Phase::kLastLine: {
        if (lineEnded_) return endHere();
        // Most lines end a few bytes on: reads that start small, and double while no line
        // ends, so that a line of many megabytes takes few of them.
        const std::size_t want = std::min(capacity(), lastLineRead_);
        lastLineRead_ = std::min(capacity(), 2 * lastLineRead_);
        const long n = readAt(want);
        if (n <= 0) return endAfter(n);
        auto got = static_cast<std::size_t>(n);
        if (const void* lf = std::memchr(block(), '\n', got)) {
          got = static_cast<std::size_t>(static_cast<const char*>(lf) - block()) + 1;
          lineEnded_ = true;
        }
        pos_ += got;
        publish(got);
        return traits_type::to_int_type(*gptr());
      }
    }
  }
}

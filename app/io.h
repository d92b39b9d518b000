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

// Grows the pipe that `fd` is, if it is one that holds fewer than `bytes` bytes, to hold
// `bytes`, or as much more as the system allows. Never shrinks it; anything else is left as it
// is.
void growPipe(int fd, std::size_t bytes);

// The offset that stands for "up to the end of the file".
inline constexpr std::uint64_t kToTheEnd = std::numeric_limits<std::uint64_t>::max();

// A guarded buffer whose input ends once: after a read has returned 0 or failed, the source is
// not read again. A failed read ends the input as failed(), its errno kept in error().
class FdBuf : public lexer::GuardedBuf {
 public:
  int error() const { return error_; }

 protected:
  FdBuf(int fd, std::size_t capacity) : GuardedBuf(capacity), fd_(fd) {}

  int fd() const { return fd_; }
  bool ended() const { return ended_; }
  // Ends the input after a read that returned n <= 0; returns eof.
  int_type endAfter(long n);
  // Ends the input where it stands.
  int_type endHere();
  // Starts it again, for a new reading.
  void reopen() {
    ended_ = false;
    error_ = 0;
  }

 private:
  int fd_;
  bool ended_ = false;
  int error_ = 0;
};

// Input read from a descriptor's offset, at most `limit` bytes of it.
class FdInBuf : public FdBuf {
 public:
  // `beforeRead`, if given, is called before each read, which may block.
  FdInBuf(int fd, std::size_t capacity, std::function<void()> beforeRead = {},
          std::uint64_t limit = kToTheEnd);

  // The bytes read but not yet consumed: the descriptor's offset less these is just past the
  // last byte consumed.
  std::size_t unconsumed() const { return static_cast<std::size_t>(egptr() - gptr()); }

 protected:
  int_type underflow() override;

 private:
  std::function<void()> beforeRead_;
  std::uint64_t left_;
};

// One range of a regular file, read with pread. The file is cut at nominal bounds; range k
// runs from the first line start at or after its nominal start (the start itself for the
// first range) to the first line start at or after its nominal end, or to the end of the file
// for the last. No token runs across a line feed, so ranges can be scanned apart, and each
// range finds its own bounds: the reads that look for its start look no further than its
// nominal end (a range that starts no sooner is empty), those that look for its end run on
// through the line that its nominal end falls in.
class RangeInBuf : public FdBuf {
 public:
  // `fileEnd` is the offset just past the file's last byte as the ranges were planned.
  RangeInBuf(int fd, std::size_t capacity, std::uint64_t fileEnd);

  // Reads the range of nominal bounds [from, to) from now on (to kToTheEnd for the last
  // range); `exact` for the first, which starts at `from` itself.
  void restart(std::uint64_t from, std::uint64_t to, bool exact);

  // Whether a read found the file's end before `fileEnd`: the file ends there, sooner than
  // planned (it was cut short while it was read, or a read returned 0 early).
  bool cut() const { return cut_; }
  // Whether the range's start was found: false for an empty range, or one whose reads ended
  // first.
  bool started() const { return phase_ != Phase::kStart; }
  // Just past the last byte consumed, once started().
  std::uint64_t consumed() const { return pos_ - static_cast<std::uint64_t>(egptr() - gptr()); }

 protected:
  int_type underflow() override;

 private:
  enum class Phase { kStart, kBody, kLastLine };
  // A pread of up to `want` bytes at pos_ into the block.
  long readAt(std::size_t want);

  static constexpr std::size_t kFirstLastLineRead = 4096;

  std::uint64_t fileEnd_;
  std::uint64_t pos_ = 0;                          // just past the last byte read
  std::size_t lastLineRead_ = kFirstLastLineRead;  // the size of the next read past the end
  std::uint64_t to_ = 0;
  Phase phase_ = Phase::kBody;
  bool lineEnded_ = false;  // the last byte read is a line feed
  bool cut_ = false;
};

#endif

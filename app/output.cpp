/*
 * Gathers output in memory and passes it on to a sink in order. What does not fit takes a slow
 * path, which drops bytes already sent, then holds more while the sink is not ready, or else
 * flushes.
 */
#include "app/output.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include "app/io.h"

Sink::~Sink() = default;

int FdSink::write(std::string_view bytes) {
  // Set before the write, so that close() reports EBADF even if that write failed.
  if (!bytes.empty()) wrote_ = true;
  return writeAll(fd_, bytes);
}

int FdSink::close() {
  const int fd = fd_;
  fd_ = -1;
  // EINTR leaves the descriptor closed on Linux: no retry.
  if (::close(fd) != 0 && errno != EINTR && (errno != EBADF || wrote_)) return errno;
  return 0;
}

bool OutBuf::flush() {
  if (sink_ != nullptr) {
    writeOut(view());
    sent_ = bytes_.size();
    if (error_ == 0) limit_ = capacity_;
  }
  return error_ == 0;
}

void OutBuf::putThrough(std::string_view s) {
  if (sink_ == nullptr) {
    bytes_.append(s);
  } else if (flush()) {
    writeOut(s);
  }
}

bool OutBuf::holdOn(std::size_t n) {
  // Without a sink hold_ is 0, so this returns before sink_ is used.
  if (hold_ <= capacity_ || error_ != 0 || n > hold_ - std::min(hold_, bytes_.size()) ||
      sink_->ready()) {
    return false;
  }
  // With hold_ 100, capacity_ 10, 10 bytes held and n 5, the limit becomes 25.
  limit_ = std::min(hold_, bytes_.size() + n + capacity_);
  return true;
}

void OutBuf::rewind() {
  clear();
  skip_ = written_;
  written_ = 0;
}

void OutBuf::writeOut(std::string_view s) {
  if (s.empty() || error_ != 0) return;
  const auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, s.size()));
  skip_ -= dropped;
  // Counts dropped bytes too: with skip_ 5, a piece of 8 adds 8 and sends 3.
  written_ += s.size();
  s.remove_prefix(dropped);
  if (s.empty()) return;
  error_ = sink_->write(s);
  // From now on every write takes the slow path, which reports the failure.
  if (error_ != 0) limit_ = 0;
}

char* OutBuf::roomSlowly(std::size_t n) {
  dropSent();
  if (holdOn(n)) return bytes_.room(n);
  if (!flush() || n > limit_) return nullptr;
  dropSent();
  return bytes_.room(n);
}

void OutBuf::putSlowly(std::string_view s) {
  dropSent();
  if (holdOn(s.size())) {
    bytes_.append(s);
    return;
  }
  if (!flush()) return;
  dropSent();
  if (s.size() >= limit_) {
    writeOut(s);
  } else {
    bytes_.append(s);
  }
}

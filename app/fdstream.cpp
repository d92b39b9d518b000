#include "app/fdstream.h"

#include <cerrno>
#include <climits>

#include <unistd.h>

FdOutBuf::FdOutBuf(int fd, bool lineBuffered, std::size_t capacity)
    : fd_(fd),
      lineBuffered_(lineBuffered),
      buffer_(new char[capacity]),
      capacity_(capacity < INT_MAX ? capacity : INT_MAX) {
  setp(buffer_.get(), buffer_.get() + capacity_);
}

FdOutBuf::~FdOutBuf() {
  if (fd_ >= 0) flush();
}

bool FdOutBuf::close() {
  flush();
  const int fd = fd_;
  fd_ = -1;
  // Some file systems report a failed write only at close. EINTR leaves the descriptor
  // closed on Linux: no retry.
  if (::close(fd) != 0 && errno != EINTR && error_ == 0 && (errno != EBADF || wrote_)) {
    error_ = errno;
  }
  return error_ == 0;
}

bool FdOutBuf::flush() {
  writeOut(pbase(), pptr());
  // After a failure the put area stays empty, so that every later write takes the slow
  // path, which reports the failure.
  setp(buffer_.get(), buffer_.get() + (error_ == 0 ? capacity_ : 0));
  return error_ == 0;
}

void FdOutBuf::writeOut(const char* p, const char* end) {
  if (p < end) wrote_ = true;
  while (p < end && error_ == 0) {
    const ssize_t n = ::write(fd_, p, static_cast<std::size_t>(end - p));
    if (n > 0) {
      p += n;
    } else if (n < 0 && errno != EINTR) {
      error_ = errno;
    } else if (n == 0) {
      error_ = EIO;
    }
  }
}

void FdOutBuf::putSlow(std::string_view s) {
  // A piece larger than the buffer goes out as it is, after what the buffer holds.
  if (s.size() >= capacity_ && flush()) {
    writeOut(s.data(), s.data() + s.size());
    return;
  }
  while (!s.empty() && error_ == 0) {
    if (pptr() == epptr()) flush();
    const std::size_t room = static_cast<std::size_t>(epptr() - pptr());
    const std::size_t n = s.size() < room ? s.size() : room;
    std::memcpy(pptr(), s.data(), n);
    pbump(static_cast<int>(n));
    s.remove_prefix(n);
  }
}

FdOutBuf::int_type FdOutBuf::overflow(int_type c) {
  if (!flush() || pptr() == epptr()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize FdOutBuf::xsputn(const char* s, std::streamsize n) {
  put(std::string_view(s, static_cast<std::size_t>(n)));
  if (lineBuffered_ && n > 0 && s[n - 1] == '\n') flush();
  return error_ == 0 ? n : 0;
}

int FdOutBuf::sync() {
  return flush() ? 0 : -1;
}

FdInBuf::FdInBuf(int fd, FdOutBuf* beforeRead, std::size_t capacity)
    : GuardedBuf(capacity), fd_(fd), beforeRead_(beforeRead) {}

FdInBuf::int_type FdInBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (ended_) return traits_type::eof();
  if (beforeRead_ != nullptr) beforeRead_->flush();
  for (;;) {
    const ssize_t n = ::read(fd_, block(), capacity());
    if (n > 0) {
      publish(static_cast<std::size_t>(n));
      return traits_type::to_int_type(*gptr());
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = errno;
    ended_ = true;
    return traits_type::eof();
  }
}

#ifndef LEXER_APP_FDSTREAM_H
#define LEXER_APP_FDSTREAM_H

#include <cstddef>
#include <cstring>
#include <memory>
#include <streambuf>
#include <string_view>

#include "scanner/block.h"

// Output to a file descriptor through a large buffer. The buffer is written out when it is
// full, on flush(), and after every line end when the output is line-buffered (meant for a
// terminal). After the first failed write the error is kept in error() and later output is
// dropped.
class FdOutBuf : public std::streambuf {
 public:
  FdOutBuf(int fd, bool lineBuffered, std::size_t capacity = std::size_t{1} << 18);
  FdOutBuf(const FdOutBuf&) = delete;
  FdOutBuf& operator=(const FdOutBuf&) = delete;
  ~FdOutBuf() override;

  void put(std::string_view s) {
    if (static_cast<std::size_t>(epptr() - pptr()) >= s.size()) {
      std::memcpy(pptr(), s.data(), s.size());
      pbump(static_cast<int>(s.size()));
    } else {
      putSlow(s);
    }
  }

  void endLine() {
    put(std::string_view("\n", 1));
    if (lineBuffered_) flush();
  }

  // Room for n bytes at the write position, or null if the buffer has less. Bytes written
  // there count once advance() is given the end of what was written.
  char* room(std::size_t n) {
    return static_cast<std::size_t>(epptr() - pptr()) >= n ? pptr() : nullptr;
  }
  void advance(char* end) { pbump(static_cast<int>(end - pptr())); }
  bool lineBuffered() const { return lineBuffered_; }

  // Forgets what was written since the last flush.
  void dropUnflushed() { setp(pbase(), epptr()); }

  // Writes out everything buffered. False once any write has failed.
  bool flush();

  // Flushes, then closes the descriptor. False if a write or the close failed; a descriptor
  // that was never open counts as a failure only if something was to be written to it.
  bool close();

  // The errno of the first failed write, or 0.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void putSlow(std::string_view s);
  void writeOut(const char* p, const char* end);

  int fd_;
  bool lineBuffered_;
  bool wrote_ = false;
  int error_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
};

// Input from a file descriptor through a large guarded buffer. Before each read from the
// descriptor, which may block, it flushes `beforeRead` if one is given, so that whatever was
// written for the input read so far is visible while the program waits for more. The end of
// input is final: once a read has returned 0 or failed, the descriptor is not read again. A
// failed read keeps its errno in error().
class FdInBuf : public lexer::GuardedBuf {
 public:
  FdInBuf(int fd, FdOutBuf* beforeRead, std::size_t capacity = std::size_t{1} << 18);

  int error() const { return error_; }

 protected:
  int_type underflow() override;

 private:
  int fd_;
  FdOutBuf* beforeRead_;
  int error_ = 0;
  bool ended_ = false;
};

#endif

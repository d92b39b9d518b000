#ifndef LEXER_APP_OUTPUT_H
#define LEXER_APP_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scanner/bytes.h"

// Where an OutBuf's bytes go when it is full or flushed.
class Sink {
 public:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  virtual ~Sink();
  // Writes all of `bytes`: 0, or the errno of the failure.
  virtual int write(std::string_view bytes) = 0;
  // Whether a write now would go out at once rather than wait.
  virtual bool ready() { return true; }
};

// A file descriptor as a sink.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  int write(std::string_view bytes) override;
  // Closes the descriptor: 0, or the errno of a failure that close reports (some file
  // systems report a failed write only there). A descriptor that was never open counts as
  // a failure only if something was written to it.
  int close();

 private:
  int fd_;
  bool wrote_ = false;
};

// Output through a buffer. Made without a sink, it holds everything in memory and grows as
// needed. Made with one, it holds up to `capacity` bytes, writes them to the sink when it is
// full and on flush(), and after every line end if `lineBuffered`; a piece of `capacity`
// bytes or more goes to the sink as it is. After the first failure of the sink its errno is
// kept in error() and later output is dropped. Made with a `hold` larger than `capacity`, it
// holds on to its bytes instead, a capacity more at a time up to `hold` bytes, while the sink
// is not ready(). Throws std::bad_alloc when memory runs out.
class OutBuf {
 public:
  OutBuf() = default;
  OutBuf(Sink& sink, std::size_t capacity, bool lineBuffered = false)
      : OutBuf(sink, capacity, 0, lineBuffered) {}
  OutBuf(Sink& sink, std::size_t capacity, std::size_t hold, bool lineBuffered = false)
      : sink_(&sink),
        capacity_(capacity == 0 ? 1 : capacity),
        hold_(hold),
        limit_(capacity_),
        lineBuffered_(lineBuffered) {}
  OutBuf(const OutBuf&) = delete;
  OutBuf& operator=(const OutBuf&) = delete;

  // Room for n bytes at the write position, or null if the buffer cannot hold n bytes or
  // has failed. What is written there counts once advance() is given its end; the room stays
  // good through advance() and flush(), up to the next room() or put().
  char* room(std::size_t n) { return fits(n) ? bytes_.room(n) : roomSlowly(n); }
  void advance(char* end) { bytes_.advance(end); }

  void put(std::string_view s) {
    if (fits(s.size())) {
      bytes_.append(s);
    } else {
      putSlowly(s);
    }
  }
  // Writes out what is held and then `s`, without copying `s`; holds `s` too if there is no
  // sink.
  void putThrough(std::string_view s);
  void endLine() {
    put(std::string_view("\n", 1));
    if (lineBuffered_) flush();
  }
  bool lineBuffered() const { return lineBuffered_; }

  // Writes out what is held, if there is a sink. False once the sink has failed.
  bool flush();
  int error() const { return error_; }

  // What is held and not yet written out.
  std::string_view view() const { return bytes_.view().substr(sent_); }
  // Makes room for n bytes in all, so that what follows up to there is not copied again.
  void reserve(std::size_t n) { bytes_.reserve(n); }
  // Forgets what is held.
  void clear() {
    bytes_.clear();
    sent_ = 0;
  }
  // Forgets what is held, and drops as many bytes of what follows as have gone to the sink so
  // far: output made again from the start goes on where it stopped.
  void rewind();
  // Whether, since rewind(), fewer bytes were made than had gone to the sink before it.
  bool behind() const { return skip_ > bytes_.size() - sent_; }

 private:
  // Whether n bytes more stay within the limit. What was sent and is still held counts, and
  // may pass a limit that has since come down.
  bool fits(std::size_t n) const { return bytes_.size() <= limit_ && n <= limit_ - bytes_.size(); }
  char* roomSlowly(std::size_t n);
  // Takes out what flush() has written, if that is all that is held.
  void dropSent() {
    if (sent_ == bytes_.size()) clear();
  }
  void putSlowly(std::string_view s);
  void writeOut(std::string_view s);
  // Whether there is room for n bytes more by holding on to what is held.
  bool holdOn(std::size_t n);

  Sink* sink_ = nullptr;
  std::size_t capacity_ = SIZE_MAX;
  std::size_t hold_ = 0;
  std::size_t limit_ = SIZE_MAX;
  bool lineBuffered_ = false;
  int error_ = 0;
  std::uint64_t written_ = 0;  // bytes gone to the sink, or dropped there after rewind()
  std::uint64_t skip_ = 0;     // bytes still to drop
  lexer::Bytes bytes_;
  // The bytes at the start of bytes_ that flush() has written out. flush() leaves them in place,
  // so that room handed out before it stays good; the slow paths take them out.
  std::size_t sent_ = 0;
};

#endif

#ifndef LEXER_TESTS_CHUNKED_BUF_H
#define LEXER_TESTS_CHUNKED_BUF_H

#include <algorithm>
#include <cstddef>
#include <streambuf>
#include <string>
#include <utility>

namespace testing_support {

// A stream buffer that hands its text out `chunk` bytes at a time; with chunk 0 it keeps no
// get area at all and serves every byte through underflow and uflow, as an unbuffered
// stream does.
class ChunkedBuf : public std::streambuf {
 public:
  ChunkedBuf(std::string text, std::size_t chunk) : text_(std::move(text)), chunk_(chunk) {
    setg(nullptr, nullptr, nullptr);
  }

 protected:
  int_type underflow() override {
    if (pos_ >= text_.size()) return traits_type::eof();
    if (chunk_ == 0) return traits_type::to_int_type(text_[pos_]);
    if (gptr() == egptr()) {
      const std::size_t n = std::min(chunk_, text_.size() - pos_);
      char* base = &text_[pos_];
      setg(base, base, base + n);
      pos_ += n;
    }
    return traits_type::to_int_type(*gptr());
  }
  int_type uflow() override {
    if (chunk_ != 0) return std::streambuf::uflow();
    if (pos_ >= text_.size()) return traits_type::eof();
    return traits_type::to_int_type(text_[pos_++]);
  }

 private:
  std::string text_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace testing_support

#endif

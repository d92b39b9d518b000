// libFuzzer target: the scanner and the streaming token loop on arbitrary bytes, held to the
// model, reading through guarded blocks of 1, 3, 64 bytes and all at once, with the vector
// scan (where the processor has it) and with the byte loops, the lexemes tallied at once, through
// the look-ahead, or at once and then through it, and writing through
// output buffers of a few bytes, line-buffered or not, and in memory; lexer::Scanner on
// get areas of 1 and 7 bytes, peeking or not, its tokens held to getToken's and its positions
// to a line count of the input; and lexer::Scanner over the input's bytes in memory, held to
// the stream scanner. No system calls: each input takes microseconds.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/lexer.h"
#include "app/output.h"
#include "app/token_loop.h"
#include "scanner/block.h"
#include "scanner/classify.h"
#include "tests/chunked_buf.h"
#include "tests/fuzz/model.h"

namespace {

class StringSink final : public Sink {
 public:
  int write(std::string_view bytes) override {
    text.append(bytes);
    return 0;
  }
  std::string text;
};

std::string streamed(const std::string& input, Mode mode, std::size_t chunk,
                     std::size_t outCapacity) {
  lexer::GuardedString in(input, chunk);
  Tuning tuning;
  tuning.tallySlots = 16;
  if (outCapacity == 0) {
    OutBuf out;
    lexBuffer(in, out, mode, tuning);
    return std::string(out.view());
  }
  StringSink sink;
  {
    OutBuf out(sink, outCapacity, /*lineBuffered=*/chunk == 3);
    lexBuffer(in, out, mode, tuning);
    fuzz::check(out.flush(), "output failed");
  }
  return sink.text;
}

using testing_support::ChunkedBuf;

void checkScanner(const std::string& input) {
  std::vector<std::string> expected;
  {
    std::istringstream in(input);
    for (Token t = getToken(in); t.getType() != Token::DONE; t = getToken(in))
      expected.push_back(t.getLexeme());
  }
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}}) {
    ChunkedBuf buf(input, chunk);
    lexer::Scanner scanner(buf, /*trackLines=*/true);
    std::size_t i = 0;
    std::uint64_t line = 1;
    std::uint64_t lineStart = 0;
    std::uint64_t counted = 0;
    for (lexer::ScannedToken t = scanner.next();; t = scanner.next()) {
      const std::string held(t.lexeme);
      const lexer::ScannedToken ahead = chunk == 7 ? scanner.peek() : lexer::ScannedToken{};
      fuzz::check(t.lexeme == held, "a peek changed the current lexeme");
      for (; counted < t.offset; ++counted) {
        if (input[counted] == '\n') {
          ++line;
          lineStart = counted + 1;
        }
      }
      fuzz::check(t.position.line == line && t.position.column == t.offset - lineStart + 1,
                  "position differs from the line count");
      if (t.type == Token::DONE) break;
      fuzz::check(i < expected.size() && t.lexeme == expected[i], "Scanner differs from getToken");
      ++i;
      if (chunk == 7 && ahead.type != Token::DONE)
        fuzz::check(ahead.offset > t.offset, "the peeked token is not after the current one");
    }
    fuzz::check(i == expected.size(), "Scanner ended early");
  }
}

// The text scanner on the fuzzer's own bytes, which nothing follows, so that a read past their
// end is caught: the stream scanner's tokens, offsets and positions, with the vector scan and
// with the byte loops, peeking or not; its lexemes in the text, and intact once the scanner
// is gone.
void checkText(std::string_view text) {
  std::vector<lexer::ScannedToken> expected;
  {
    ChunkedBuf buf(std::string(text), 5);
    lexer::Scanner scanner(buf, /*trackLines=*/true);
    for (lexer::ScannedToken t = scanner.next();; t = scanner.next()) {
      expected.push_back(t);
      expected.back().lexeme = {};
      if (t.type == Token::DONE) break;
    }
  }
  lexer::ScanOptions options;
  options.trackLines = true;
  for (const bool vector : {true, false}) {
    lexer::useVectorScan(vector);
    std::vector<lexer::ScannedToken> got;
    {
      lexer::Scanner scanner(text, options);
      for (lexer::ScannedToken t = scanner.next();; t = scanner.next()) {
        if (vector) scanner.peek();
        got.push_back(t);
        if (t.type == Token::DONE) break;
      }
    }
    fuzz::check(got.size() == expected.size(), "the text scanner's tokens differ in number");
    for (std::size_t i = 0; i < got.size(); ++i) {
      const lexer::ScannedToken& t = got[i];
      const lexer::ScannedToken& e = expected[i];
      fuzz::check(t.type == e.type && t.offset == e.offset && t.error == e.error &&
                      t.position.line == e.position.line && t.position.column == e.position.column,
                  "the text scanner differs from the stream scanner");
      if (t.type == Token::DONE) break;
      fuzz::check(
          t.lexeme.data() == text.data() + t.offset && t.offset + t.lexeme.size() <= text.size(),
          "a lexeme of the text scanner is not in the text");
      const std::size_t end = i + 1 < got.size() ? static_cast<std::size_t>(got[i + 1].offset) : 0;
      fuzz::check(i + 1 == got.size() || t.offset + t.lexeme.size() <= end,
                  "lexemes of the text scanner overlap");
    }
  }
  lexer::useVectorScan(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  checkScanner(input);
  checkText(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const bool verbose : {false, true}) {
    const std::string expected = fuzz::model(input, verbose);
    const Mode mode = verbose ? Mode::kListing : Mode::kCounts;
    for (const bool vector : {true, false}) {
      lexer::useVectorScan(vector);
      for (const std::size_t chunk :
           {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
        useLookAheadFrom(chunk == 1 ? Tuning{}.lookAheadFrom : chunk == 3 ? 2 : 0);
        fuzz::check(streamed(input, mode, chunk, chunk == 0 ? 0 : 1 + chunk % 61) == expected,
                    vector ? "output differs from the model" : "byte loops differ from the model");
      }
    }
    lexer::useVectorScan(true);
    useLookAheadFrom(Tuning{}.lookAheadFrom);
  }
  return 0;
}

// libFuzzer target: the scanner and the streaming token loop on arbitrary bytes, held to the
// model, reading through guarded blocks of 1, 3, 64 bytes and all at once, with the vector
// scan (where the processor has it) and with the byte loops, and writing through
// output buffers of a few bytes, line-buffered or not, and in memory; and lexer::Scanner on
// get areas of 1 and 7 bytes, peeking or not, its tokens held to getToken's and its positions
// to a line count of the input. No system calls: each input takes microseconds.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/lexer.h"
#include "app/output.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  checkScanner(input);
  for (const bool verbose : {false, true}) {
    const std::string expected = fuzz::model(input, verbose);
    const Mode mode = verbose ? Mode::kListing : Mode::kCounts;
    for (const bool vector : {true, false}) {
      lexer::useVectorScan(vector);
      for (const std::size_t chunk :
           {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
        fuzz::check(streamed(input, mode, chunk, chunk == 0 ? 0 : 1 + chunk % 61) == expected,
                    vector ? "output differs from the model" : "byte loops differ from the model");
      }
    }
    lexer::useVectorScan(true);
  }
  return 0;
}

// libFuzzer target: the scanner and the streaming token loop on arbitrary bytes, held to the
// model, reading through guarded blocks of 1, 3, 64 bytes and all at once, and writing through
// output buffers of a few bytes, line-buffered or not, and in memory. No system calls: each
// input takes microseconds.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/lexer.h"
#include "app/output.h"
#include "scanner/block.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const bool verbose : {false, true}) {
    const std::string expected = fuzz::model(input, verbose);
    const Mode mode = verbose ? Mode::kListing : Mode::kCounts;
    for (const std::size_t chunk :
         {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
      fuzz::check(streamed(input, mode, chunk, chunk == 0 ? 0 : 1 + chunk % 61) == expected,
                  "output differs from the model");
    }
  }
  return 0;
}

// libFuzzer target: the every-core path on arbitrary bytes, held to the model: the input as a
// memory file cut into ranges of a few bytes, scanned on three threads, with listing shares
// and summary pieces so small that every range outgrows its share and the summary comes in
// many pieces, the lexemes tallied at once or through the look-ahead as the size of the input
// picks. Each input costs a few system calls per range: inputs are kept short.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "app/every_core.h"
#include "app/output.h"
#include "app/token_loop.h"
#include "tests/fuzz/model.h"

namespace {

constexpr std::size_t kMaxInput = 4096;

int memfd(const std::string& contents) {
  const int fd = memfd_create("lexer-fuzz", 0);
  fuzz::check(fd >= 0, "memfd_create");
  fuzz::check(write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()),
              "write to memfd");
  return fd;
}

std::string everyCore(int fd, Mode mode, const Tuning& tuning) {
  OutBuf out;
  const EveryCoreOutcome r = lexOnEveryCore(fd, 0, out, mode, tuning, 3);
  fuzz::check(r.next == EveryCoreOutcome::Next::kDone && r.end != ScanEnd::kReadFailed,
              "the every-core path failed");
  return std::string(out.view());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const int fd = memfd(input);
  for (const bool verbose : {false, true}) {
    const std::string expected = fuzz::model(input, verbose);
    const Mode mode = verbose ? Mode::kListing : Mode::kCounts;
    Tuning tuning;
    tuning.rangeSize = 1 + size % 23;
    tuning.blockSize = 1 + size % 7;
    tuning.listingBudget = size % 50;
    tuning.summaryPiece = 1 + size % 3;
    tuning.localLexemes = size % 5;
    tuning.localSlots = 4;
    tuning.shards = 1 + static_cast<unsigned>(size % 4);
    useLookAheadFrom(size % 3 == 0 ? Tuning{}.lookAheadFrom : size % 3);
    fuzz::check(everyCore(fd, mode, tuning) == expected,
                "every-core output differs from the model");
  }
  useLookAheadFrom(Tuning{}.lookAheadFrom);
  close(fd);
  return 0;
}

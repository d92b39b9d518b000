#include "app/lexer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/cpus.h"
#include "app/every_core.h"
#include "app/io.h"
#include "app/memory.h"
#include "app/pool.h"
#include "app/summary.h"

namespace {

// Opens the first argument that names a readable file other than a directory; -1 if none.
int openInput(int argc, char** argv, const char** name) {
  for (int i = 1; i < argc; ++i) {
    const int fd = retryInterrupted([&] { return ::open(argv[i], O_RDONLY | O_CLOEXEC); });
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      continue;
    }
    *name = argv[i];
    return fd;
  }
  return -1;
}

int fail(const char* what, const char* name, int err) {
  std::fprintf(stderr, "lexer: cannot %s %s: %s\n", what, name, std::strerror(err));
  return 1;
}

// lexBuffer() on `fd` from its offset, up to `limit` bytes; a seekable input is left just past
// the last byte consumed.
Outcome lexStreaming(int fd, OutBuf& out, Mode mode, const Tuning& tuning, std::uint64_t limit) {
  try {
    FdInBuf in(
        fd, tuning.blockSize, [&out] { out.flush(); }, limit);
    const ScanEnd end = lexBuffer(in, out, mode, tuning);
    if (in.unconsumed() != 0) ::lseek(fd, -static_cast<off_t>(in.unconsumed()), SEEK_CUR);
    return {end, in.error()};
  } catch (const std::bad_alloc&) {
    return {ScanEnd::kMemory, 0};
  }
}

// How many threads a regular file of `size` bytes is worth: one per range at most.
unsigned threadsFor(std::uint64_t size, const Tuning& tuning) {
  const unsigned cpus = tuning.threads != 0 ? tuning.threads : usableCpus();
  const std::uint64_t ranges = size / std::max<std::uint64_t>(tuning.rangeSize, 1) + 1;
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, ranges));
}

}  // namespace

ScanEnd lexBuffer(lexer::GuardedBuf& in, OutBuf& out, Mode mode, const Tuning& tuning) {
  Tallies tallies(LexemeTally(LexemeTally::kLongFrom, tuning.tallySlots, tallyHugeFrom(tuning)));
  const ScanEnd end = scanTokens(mode, in, out, tallies);
  if (out.behind()) return ScanEnd::kInputChanged;
  if (end != ScanEnd::kInputEnded || out.error() != 0) return end;
  std::vector<std::vector<Repeated>> repeated;
  try {
    repeated.push_back(repeatedLexemes(tallies.lexemesFrequency));
  } catch (const std::bad_alloc&) {
    return ScanEnd::kMemory;
  }
  return writeSummaries(tallies.tokenTypesFrequency, repeated, {&tallies.numerals}, out,
                        tuning.summaryPiece);
}

Outcome lexInput(int fd, OutBuf& out, Mode mode, const Tuning& tuning) {
  struct stat st;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  std::uint64_t limit = kToTheEnd;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && st.st_size >= at &&
      static_cast<std::uint64_t>(st.st_size - at) >= tuning.everyCoreFrom) {
    const auto from = static_cast<std::uint64_t>(at);
    const unsigned threads = threadsFor(static_cast<std::uint64_t>(st.st_size) - from, tuning);
    if (threads > 1) {
      // Before the run sets the allocator's settings, so that the output's buffer, which
      // outlives it, is mapped apart, not left on the heap the run grows.
      out.reserve(tuning.outputSize);
      // On a thread of its own, whose allocator caches go when it ends, so that the heap it
      // grew can shrink again for a run on one thread that follows.
      EveryCoreOutcome r = EveryCoreOutcome::resume(kToTheEnd);
      runApart([&] { r = lexOnEveryCore(fd, from, out, mode, tuning, threads); }, tuning.pool);
      if (r.next == EveryCoreOutcome::Next::kDone) {
        ::lseek(fd, static_cast<off_t>(r.consumed), SEEK_SET);
        return {r.end, r.readError};
      }
      EveryCoreHeap::forOneThread();
      out.rewind();
      ::lseek(fd, at, SEEK_SET);
      limit = r.limit;
    }
  }
  return lexStreaming(fd, out, mode, tuning, limit);
}

int runLexer(int argc, char** argv) {
  Mode mode = Mode::kCounts;
  for (int i = 1; i < argc && mode == Mode::kCounts; ++i) {
    if (std::string_view(argv[i]) == "-v") mode = Mode::kListing;
  }
  const Tuning tuning = tuningOfThisRun();
  growPipe(STDOUT_FILENO, tuning.pipeSize);
  FdSink stdoutSink(STDOUT_FILENO);
  OutBuf out(stdoutSink, tuning.outputSize, ::isatty(STDOUT_FILENO) == 1);
  const char* inputName = "standard input";
  const int fd = openInput(argc, argv, &inputName);
  const Outcome outcome = lexInput(fd >= 0 ? fd : STDIN_FILENO, out, mode, tuning);
  if (fd >= 0) ::close(fd);
  out.flush();
  int writeError = out.error();
  const int closeError = stdoutSink.close();
  if (writeError == 0) writeError = closeError;
  if (outcome.end == ScanEnd::kMemory) {
    std::fputs("lexer: memory exhausted\n", stderr);
    return 1;
  }
  if (outcome.end == ScanEnd::kReadFailed) return fail("read", inputName, outcome.readError);
  if (outcome.end == ScanEnd::kInputChanged) {
    std::fprintf(stderr, "lexer: cannot read %s: it changed while it was read\n", inputName);
    return 1;
  }
  if (writeError != 0) return fail("write", "standard output", writeError);
  return 0;
}

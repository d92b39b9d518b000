#include "app/lexer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/fdstream.h"
#include "app/parallel.h"
#include "app/summary.h"
#include "app/token_loop.h"

namespace {

// Opens the first argument that names a readable file other than a directory; -1 if none.
int openInput(int argc, char** argv, const char** name) {
  for (int i = 1; i < argc; ++i) {
    int fd;
    do {
      fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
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

}  // namespace

void lexStream(FdInBuf& in, FdOutBuf& out, bool verbose) {
  Tallies tallies;
  if (scanTokens(verbose, in, out, tallies) == LoopEnd::kDone && out.error() == 0) {
    printSummaries(tallies.tokenTypesFrequency, tallies.lexemesFrequency, out);
  }
}

namespace {

unsigned usableCpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// Below this a file is read on one thread: starting threads would cost more than they save.
constexpr std::uint64_t kParallelFrom = std::uint64_t{4} << 20;

// LEXER_RANGE_SIZE, for tests: splits every regular file into ranges of that many bytes.
std::size_t rangeSizeForTests() {
  const char* v = std::getenv("LEXER_RANGE_SIZE");
  if (v == nullptr) return 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return end != v && *end == '\0' ? static_cast<std::size_t>(n) : 0;
}

// Lexes `fd` on every usable CPU if it is a large regular file; false if it is not, and
// nothing was read.
bool lexInParallel(int fd, FdOutBuf& out, bool verbose, int* readError) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  ParallelOptions options;
  options.threads = usableCpus();
  const std::size_t forTests = rangeSizeForTests();
  if (forTests != 0) {
    options.rangeSize = forTests;
  } else if (options.threads < 2 || static_cast<std::uint64_t>(st.st_size) < kParallelFrom) {
    return false;
  }
  const ParallelResult r =
      lexFileInParallel(fd, static_cast<std::uint64_t>(st.st_size), out, verbose, options);
  *readError = r.readError;
  return r.ran;
}

}  // namespace

int runLexer(int argc, char** argv) {
  bool verbose = false;
  for (int i = 1; i < argc && !verbose; ++i)
    verbose = std::string_view(argv[i]) == "-v";

  FdOutBuf out(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1);
  const char* inputName = "standard input";
  const int fd = openInput(argc, argv, &inputName);
  int readError = 0;
  bool exhausted = false;
  try {
    const int input = fd >= 0 ? fd : STDIN_FILENO;
    if (!lexInParallel(input, out, verbose, &readError)) {
      FdInBuf in(input, &out);
      lexStream(in, out, verbose);
      readError = in.error();
    }
  } catch (const std::bad_alloc&) {
    // What the output holds is whole lines: nothing is written while memory is sought.
    exhausted = true;
  }
  if (fd >= 0) ::close(fd);
  const bool written = out.close();
  if (exhausted) {
    std::fputs("lexer: memory exhausted\n", stderr);
    return 1;
  }
  if (readError != 0) return fail("read", inputName, readError);
  if (!written) return fail("write", "standard output", out.error());
  return 0;
}

#include "app/lexer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/fdstream.h"
#include "app/summary.h"
#include "app/tally.h"
#include "app/token_loop.h"
#include "scanner/block.h"
#include "scanner/grammar.h"
#include "token/kinds.h"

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

template <bool kVerbose>
void tokenLoop(FdInBuf& in, FdOutBuf& out) {
  Tallies tallies;
  const LoopEnd end = scanTokens<kVerbose>(in, out, tallies);
  if (in.error() != 0) {
    // The last flush came before the read that failed: what is unflushed came after it.
    out.dropUnflushed();
    return;
  }
  if (end == LoopEnd::kDone && out.error() == 0) {
    printSummaries(tallies.tokenTypesFrequency, tallies.lexemesFrequency, out);
  }
}

}  // namespace

void lexStream(FdInBuf& in, FdOutBuf& out, bool verbose) {
  if (verbose) {
    tokenLoop<true>(in, out);
  } else {
    tokenLoop<false>(in, out);
  }
}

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
    FdInBuf in(fd >= 0 ? fd : STDIN_FILENO, &out);
    lexStream(in, out, verbose);
    readError = in.error();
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

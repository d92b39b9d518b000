#include "app/lexer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/fdstream.h"
#include "app/summary.h"
#include "app/tally.h"
#include "scanner/scanner.h"

namespace {

static_assert(Token::VAR == 0 && Token::SCONST == 1 && Token::ICONST == 2,
              "the kinds whose lexemes are counted come first");

// Opens the first argument that names a readable file other than a directory; -1 if none.
int openInput(int argc, char** argv, const char** name) {
  for (int i = 1; i < argc; ++i) {
    const int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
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

void writeToken(FdOutBuf& out, const ScannedToken& t) {
  printToken(t.type, t.lexeme, [&out](std::string_view piece) { out.put(piece); });
  out.endLine();
}

}  // namespace

int runLexer(int argc, char** argv) {
  bool verbose = false;
  for (int i = 1; i < argc && !verbose; ++i)
    verbose = std::string_view(argv[i]) == "-v";

  FdOutBuf out(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1);
  const char* inputName = "standard input";
  const int fd = openInput(argc, argv, &inputName);
  FdInBuf in(fd >= 0 ? fd : STDIN_FILENO, &out);
  Scanner scanner(in, true);

  TokenCounts tokenTypesFrequency{};
  LexemeTally lexemesFrequency;
  bool reachedEnd = false;
  for (;;) {
    const ScannedToken token = scanner.next();
    if (token.type >= Token::ERR) {
      // A read error ends the input early: the last token may be cut short, so it is
      // not shown.
      if (in.error() == 0 && token.type == Token::ERR) writeToken(out, token);
      reachedEnd = token.type == Token::DONE;
      break;
    }
    if (verbose) {
      // Output only fails in a write, and only -v writes before the end.
      if (in.error() != 0 || out.error() != 0) break;
      writeToken(out, token);
    }
    ++tokenTypesFrequency[static_cast<std::size_t>(token.type)];
    if (token.type <= Token::ICONST) lexemesFrequency.add(token.lexeme);
  }
  if (fd >= 0) ::close(fd);

  if (in.error() != 0) {
    out.flush();
    return fail("read", inputName, in.error());
  }
  if (reachedEnd && out.error() == 0) {
    std::ostream summary(&out);
    printTokenCounts(tokenTypesFrequency, summary);
    printRepeatedLexemes(lexemesFrequency, summary);
  }
  if (!out.flush()) return fail("write", "standard output", out.error());
  return 0;
}

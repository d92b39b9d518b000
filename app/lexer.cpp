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
#include "scanner/block.h"
#include "scanner/grammar.h"
#include "token/kinds.h"

namespace {

using lexer::BlockToken;
using lexer::GuardedBuf;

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

// Writes token lines. A line is the kind's head ("var(" or "plusop\n", stored padded so that
// it is copied as one block), then for the kinds that show their lexeme, the lexeme and ")\n".
class TokenWriter {
 public:
  // Nothing that `in` gives after a failed read reaches the descriptor: the writer does not
  // flush then, and the token loop drops what it has not flushed.
  TokenWriter(FdOutBuf& out, const FdInBuf& in) : out_(out), in_(in) {
    for (std::size_t kind = 0; kind < lexer::kKindCount; ++kind) {
      const lexer::KindInfo& info = lexer::kKinds[kind];
      Head& h = heads_[kind];
      std::string line(info.name);
      line += info.showsLexeme ? "(" : "\n";
      if (line.size() > sizeof h.text) std::abort();  // a kind's name grew past the head
      std::memcpy(h.text, line.data(), line.size());
      h.size = static_cast<unsigned char>(line.size());
      h.lexeme = info.showsLexeme;
    }
  }

  // False once the output has failed.
  [[gnu::always_inline]] bool write(const BlockToken& t) {
    const Head& h = heads_[static_cast<std::size_t>(t.type())];
    const std::string_view lexeme = t.lexeme();
    char* w = out_.room(sizeof h.text + lexeme.size() + GuardedBuf::kPadding + 2);
    if (w == nullptr) return writeSlowly(t);
    std::memcpy(w, h.text, sizeof h.text);
    w += h.size;
    if (h.lexeme) {
      // Most lexemes are short: one fixed-size copy, which the block token's padding allows.
      if (lexeme.size() <= GuardedBuf::kPadding) {
        std::memcpy(w, lexeme.data(), GuardedBuf::kPadding);
      } else {
        std::memcpy(w, lexeme.data(), lexeme.size());
      }
      w += lexeme.size();
      *w++ = ')';
      *w++ = '\n';
    }
    out_.advance(w);
    return !out_.lineBuffered() || flushLine();
  }

 private:
  struct Head {
    char text[16] = {};
    unsigned char size = 0;
    bool lexeme = false;
  };

  bool flushLine() { return in_.error() == 0 && out_.flush(); }

  bool writeSlowly(const BlockToken& t) {
    if (in_.error() != 0) return false;
    lexer::printToken(t.type(), t.lexeme(), [this](std::string_view piece) { out_.put(piece); });
    out_.endLine();
    return out_.error() == 0;
  }

  FdOutBuf& out_;
  const FdInBuf& in_;
  Head heads_[lexer::kKindCount];
};

// The loop is instantiated for each mode, so that counts mode pays nothing for listing.
template <bool kVerbose>
void tokenLoop(FdInBuf& in, FdOutBuf& out) {
  lexer::BlockCursor cursor(in);
  TokenWriter writer(out, in);
  TokenCounts tokenTypesFrequency{};
  LexemeTally lexemesFrequency;
  bool reachedEnd = false;
  for (;;) {
    const BlockToken token = lexer::scanToken(cursor);
    if (lexer::endsRun(token.type())) {
      if (token.type() == Token::DONE) {
        reachedEnd = true;
      } else {
        writer.write(token);
      }
      break;
    }
    if constexpr (kVerbose) {
      if (!writer.write(token)) break;
    }
    ++tokenTypesFrequency[static_cast<std::size_t>(token.type())];
    if (lexer::isTallied(token.type())) lexemesFrequency.add(token.lexeme());
  }
  if (in.error() != 0) {
    // The last flush came before the read that failed: what is unflushed came after it.
    out.dropUnflushed();
    return;
  }
  if (reachedEnd && out.error() == 0) printSummaries(tokenTypesFrequency, lexemesFrequency, out);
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

#include "app/lexer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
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

// Writes token lines. A line is the kind's head ("var(" or "plusop\n", stored padded so that
// it is copied as one block), then for the kinds that show their lexeme, the lexeme and ")\n".
class TokenWriter {
 public:
  TokenWriter(FdOutBuf& out, const FdInBuf& in) : out_(out), in_(in) {
    for (int kind = 0; kind <= Token::DONE; ++kind) {
      const auto type = static_cast<Token::TokenType>(kind);
      Head& h = heads_[static_cast<std::size_t>(kind)];
      std::string line;
      printToken(type, "", [&line](std::string_view piece) { line += piece; });
      if (printsLexeme(type)) {
        line.pop_back();  // the ")"
      } else {
        line += '\n';
      }
      if (line.size() > sizeof h.text) std::abort();  // a kind's name grew past the head
      std::memcpy(h.text, line.data(), line.size());
      h.size = static_cast<unsigned char>(line.size());
      h.lexeme = printsLexeme(type);
    }
  }

  // False once the output has failed.
  bool write(const ScannedToken& t) {
    const Head& h = heads_[static_cast<std::size_t>(t.type)];
    char* w = out_.room(sizeof h.text + t.lexeme.size() + FdInBuf::kOverread + 2);
    if (w == nullptr) return writeSlowly(t);
    std::memcpy(w, h.text, sizeof h.text);
    w += h.size;
    if (h.lexeme) {
      // Most lexemes are short and still in the input buffer: one fixed-size copy.
      if (t.lexeme.size() <= FdInBuf::kOverread && in_.mayOverread(t.lexeme.data())) {
        std::memcpy(w, t.lexeme.data(), FdInBuf::kOverread);
      } else {
        std::memcpy(w, t.lexeme.data(), t.lexeme.size());
      }
      w += t.lexeme.size();
      *w++ = ')';
      *w++ = '\n';
    }
    return out_.advance(w);
  }

 private:
  struct Head {
    char text[16] = {};
    unsigned char size = 0;
    bool lexeme = false;
  };

  bool writeSlowly(const ScannedToken& t) {
    printToken(t.type, t.lexeme, [this](std::string_view piece) { out_.put(piece); });
    out_.endLine();
    return out_.error() == 0;
  }

  FdOutBuf& out_;
  const FdInBuf& in_;
  Head heads_[Token::DONE + 1];
};

}  // namespace

void lexStream(FdInBuf& in, FdOutBuf& out, bool verbose) {
  Scanner scanner(in);
  TokenWriter writer(out, in);
  TokenCounts tokenTypesFrequency{};
  LexemeTally lexemesFrequency;
  // A read error needs no test here: it makes `out` drop everything after it, and the
  // caller reports it.
  for (;;) {
    const ScannedToken token = scanner.nextGuarded();
    if (token.type >= Token::ERR) {
      if (token.type == Token::ERR) {
        writer.write(token);
        return;
      }
      break;
    }
    if (verbose && !writer.write(token)) return;
    ++tokenTypesFrequency[static_cast<std::size_t>(token.type)];
    if (token.type <= Token::ICONST) lexemesFrequency.add(token.lexeme);
  }
  if (in.error() != 0 || out.error() != 0) return;
  std::ostream summary(&out);
  printTokenCounts(tokenTypesFrequency, summary);
  printRepeatedLexemes(lexemesFrequency, summary);
}

int runLexer(int argc, char** argv) {
  bool verbose = false;
  for (int i = 1; i < argc && !verbose; ++i)
    verbose = std::string_view(argv[i]) == "-v";

  FdOutBuf out(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1);
  const char* inputName = "standard input";
  const int fd = openInput(argc, argv, &inputName);
  FdInBuf in(fd >= 0 ? fd : STDIN_FILENO, &out);
  lexStream(in, out, verbose);
  if (fd >= 0) ::close(fd);
  // What was read before a failed read has been written; what came after is discarded.
  if (in.error() != 0) return fail("read", inputName, in.error());
  if (!out.flush()) return fail("write", "standard output", out.error());
  return 0;
}

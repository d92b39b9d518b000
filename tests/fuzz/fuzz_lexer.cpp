// libFuzzer target: the scanner and the whole token loop on arbitrary bytes.
//
// Checks that every call of getToken consumes at least one byte or returns DONE, which then
// repeats; that each lexeme is the text just consumed; and that the program's token loop,
// reading and writing through buffers of many sizes, line-buffered or not, and through the
// parallel path with ranges of a few bytes, writes exactly what a plain model of it writes (one
// token at a time through std::istream, std::map tallies, the token's stream insertion).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "app/fdstream.h"
#include "app/lexer.h"
#include "app/parallel.h"
#include "scanner/scanner.h"
#include "token/kinds.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::string model(const std::string& input, bool verbose) {
  std::istringstream in(input);
  std::ostringstream out;
  std::map<int, std::int64_t> kinds;
  std::map<std::string, std::int64_t> lexemes;
  std::streamoff consumed = 0;
  for (;;) {
    const Token t = getToken(in);
    const std::streamoff now = in.rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    const std::string lexeme = t.getLexeme();
    if (t.getType() == Token::DONE) {
      check(now == static_cast<std::streamoff>(input.size()), "DONE before the end");
      check(getToken(in).getType() == Token::DONE, "DONE does not repeat");
      break;
    }
    check(now > consumed, "a token consumed nothing");
    check(static_cast<std::streamoff>(lexeme.size()) <= now - consumed,
          "lexeme longer than what was consumed");
    check(input.compare(static_cast<std::size_t>(now) - lexeme.size(), lexeme.size(), lexeme) == 0,
          "lexeme is not the text just consumed");
    consumed = now;
    if (t.getType() == Token::ERR) {
      out << t << '\n';
      return out.str();
    }
    if (verbose) out << t << '\n';
    ++kinds[t.getType()];
    if (lexer::isTallied(t.getType())) ++lexemes[lexeme];
  }
  if (!kinds.empty()) {
    out << "Token counts:\n";
    for (const auto& [kind, n] : kinds) {
      out << tokenName(static_cast<Token::TokenType>(kind)) << ':' << n << '\n';
    }
  }
  bool heading = false;
  for (const auto& [text, n] : lexemes) {
    if (n < 2) continue;
    if (!heading) out << "Lexemes that appear more than once:\n";
    heading = true;
    out << text << " (" << n << " times)\n";
  }
  return out.str();
}

int memfd(const std::string& contents) {
  const int fd = memfd_create("lexer-fuzz", 0);
  check(fd >= 0, "memfd_create");
  check(write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()),
        "write to memfd");
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// What was written to outFd; closes both descriptors.
std::string finish(int inFd, int outFd) {
  std::string got;
  char buf[4096];
  lseek(outFd, 0, SEEK_SET);
  for (ssize_t n; (n = read(outFd, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  close(inFd);
  close(outFd);
  return got;
}

std::string program(const std::string& input, bool verbose, std::size_t inCapacity,
                    std::size_t outCapacity) {
  const int inFd = memfd(input);
  const int outFd = memfd("");
  {
    FdOutBuf out(outFd, /*lineBuffered=*/inCapacity == 3, outCapacity);
    FdInBuf in(inFd, &out, inCapacity);
    lexStream(in, out, verbose);
    check(in.error() == 0 && out.flush(), "I/O failed");
  }
  return finish(inFd, outFd);
}

// The same through the parallel path: ranges of `rangeSize` bytes on three threads.
std::string parallel(const std::string& input, bool verbose, std::size_t rangeSize) {
  const int inFd = memfd(input);
  const int outFd = memfd("");
  {
    FdOutBuf out(outFd, false, 1 + rangeSize % 61);
    ParallelOptions options;
    options.rangeSize = rangeSize;
    options.threads = 3;
    const ParallelResult r = lexFileInParallel(inFd, input.size(), out, verbose, options);
    check(r.ran && r.readError == 0 && out.flush(), "I/O failed");
  }
  return finish(inFd, outFd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const bool verbose : {false, true}) {
    const std::string expected = model(input, verbose);
    for (const std::size_t capacity :
         {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{1} << 16}) {
      check(program(input, verbose, capacity, 1 + capacity % 61) == expected,
            "output differs from the model");
    }
    // Ranges of one byte only on short inputs: each range costs a few system calls.
    const std::size_t rangeSize = input.size() <= 64 ? 1 : 1 + input.size() % 23;
    check(parallel(input, verbose, rangeSize) == expected,
          "parallel output differs from the model");
  }
  return 0;
}

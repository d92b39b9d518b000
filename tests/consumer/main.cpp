// A parser-to-be that uses the installed scanner. With no argument it lists the tokens of
// standard input, one a line, up to the end or the first error. With "check" it checks what a
// caller relies on: getToken behaves as istream's own input functions do, and lexer::Scanner
// gives offsets, positions and error kinds.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "scanner/scanner.h"
#include "token/token.h"

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::cerr << "failed: " << what << '\n';
    ++failures;
  }
}

class Throwing : public std::streambuf {
 protected:
  int_type underflow() override { throw std::runtime_error("device gone"); }
};

class CountsSyncs : public std::streambuf {
 public:
  int syncs = 0;

 protected:
  int sync() override {
    ++syncs;
    return 0;
  }
};

void checkGetToken() {
  {
    std::istringstream in("ab 12");
    std::vector<Token::TokenType> kinds;
    while (in && kinds.size() < 10)
      kinds.push_back(getToken(in).getType());
    expect(kinds == std::vector<Token::TokenType>{Token::VAR, Token::ICONST, Token::DONE},
           "a while (in) loop ends after the last token");
  }
  {
    std::istringstream in("x");
    expect(getToken(in).getType() == Token::VAR && in.eof() && !in.fail(),
           "a token that ends at the end of input sets eofbit alone");
    expect(getToken(in).getType() == Token::DONE && in.fail(), "then DONE sets failbit");
  }
  {
    std::istringstream in("  ");
    expect(getToken(in).getType() == Token::DONE && in.eof() && !in.fail(),
           "DONE at the end sets eofbit");
  }
  {
    std::istringstream in("abc def");
    int n = 0;
    in >> n;
    expect(getToken(in).getType() == Token::DONE, "a failed stream gives DONE");
  }
  {
    char name[] = "/tmp/lexer-consumer-XXXXXX";
    close(mkstemp(name));
    const std::string path = name;
    std::ofstream(path) << "x";
    std::ifstream in(path);
    expect(getToken(in).getType() == Token::VAR, "the file's token");
    expect(getToken(in).getType() == Token::DONE, "DONE at its end");
    std::ofstream(path, std::ios::app) << " y z";
    expect(getToken(in).getType() == Token::DONE, "DONE again after the file grew");
    std::remove(path.c_str());
  }
  {
    Throwing buf;
    std::istream in(&buf);
    expect(getToken(in).getType() == Token::DONE && in.bad(), "an exception sets badbit");
    std::istream strict(&buf);
    strict.exceptions(std::ios_base::badbit);
    bool rethrown = false;
    try {
      getToken(strict);
    } catch (const std::runtime_error&) {
      rethrown = true;
    }
    expect(rethrown && strict.bad(), "rethrown when exceptions() ask for badbit");
    std::ifstream directory("/");
    expect(getToken(directory).getType() == Token::DONE && directory.bad(),
           "a directory opened as a file gives DONE and badbit");
  }
  {
    CountsSyncs sink;
    std::ostream prompt(&sink);
    std::istringstream in("x");
    in.tie(&prompt);
    getToken(in);
    expect(sink.syncs == 1, "the tied stream is flushed before reading");
  }
}

void checkScanner() {
  std::stringbuf buf("int x;\n  y = 12a");
  lexer::Scanner first(buf, true);
  const lexer::ScannedToken intkw = first.next();
  expect(intkw.type == Token::INTKW && intkw.offset == 0, "int at 0");
  lexer::Scanner scanner = std::move(first);
  const std::pair<std::string, std::uint64_t> expected[] = {
      {"x", 4}, {";", 5}, {"y", 9}, {"=", 11}};
  for (const auto& [lexeme, offset] : expected) {
    const lexer::ScannedToken t = scanner.next();
    expect(t.lexeme == lexeme && t.offset == offset && t.error == lexer::ScanError::kNone,
           "lexeme and offset");
  }
  const lexer::Position eq = scanner.position();
  expect(eq.line == 2 && eq.column == 5, "= at line 2, column 5");
  const lexer::ScannedToken err = scanner.next();
  expect(err.type == Token::ERR && err.lexeme == "12a" && err.offset == 13 &&
             err.error == lexer::ScanError::kBadNumber,
         "the error, its offset and its kind");
  expect(scanner.position().line == 2 && scanner.position().column == 7, "the error's place");

  const std::pair<const char*, lexer::ScanError> errors[] = {
      {"/", lexer::ScanError::kSlashAtEnd},       {"/x", lexer::ScanError::kSlashNotComment},
      {"9_", lexer::ScanError::kBadNumber},       {"\"a\nb", lexer::ScanError::kStringCutByLine},
      {"\"a", lexer::ScanError::kStringCutByEnd}, {"#", lexer::ScanError::kBadByte},
  };
  for (const auto& [text, why] : errors) {
    std::stringbuf b(text);
    lexer::Scanner s(b);
    const lexer::ScannedToken t = s.next();
    expect(t.type == Token::ERR && t.error == why, text);
    expect(s.position().line == 0, "no positions unless asked for");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "check") {
    checkGetToken();
    checkScanner();
    std::cout << (failures == 0 ? "checks passed" : "checks failed") << '\n';
    return failures == 0 ? 0 : 1;
  }
  for (;;) {
    const Token t = getToken(std::cin);
    std::cout << t << '\n';
    if (t.getType() == Token::DONE || t.getType() == Token::ERR) return 0;
  }
}

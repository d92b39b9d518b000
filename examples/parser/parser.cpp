// Reads a program in the language and prints each statement as a parenthesised tree, one a
// line, as soon as the statement has been read:
//
//   int x;                    (int x)
//   x = 1 + 2 * y;            (= x (+ 1 (* 2 y)))
//   print "hi";               (print "hi")
//
// Each tree is printed as soon as the semicolon that ends its statement has been read, before
// anything after it is: at once to a terminal, in blocks into a file or a pipe.
//
// At the first lexical or syntax error it prints "file:line:column: message" on standard
// error and exits with status 1; a file that cannot be opened or read, "parser: cannot open
// NAME: REASON" or "parser: cannot read NAME: REASON", and status 1 too.
//
//   statement  := ("int" | "string") VAR ";" | VAR "=" expression ";" | "print" expression ";"
//   expression := term (("+" | "-") term)*
//   term       := primary ("*" primary)*
//   primary    := VAR | ICONST | SCONST | "(" expression ")"
//
// Usage: parser [FILE]. With no FILE, or with "-", standard input is read.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <unistd.h>

#include <lexer/scanner.h>

namespace {

using lexer::Token;

struct ParseError {
  lexer::Position where;
  std::string message;
};

// A tree: its parts between parentheses, separated by spaces.
std::string tree(std::initializer_list<std::string_view> parts) {
  std::string text = "(";
  for (std::string_view part : parts) {
    if (text.size() > 1) text += ' ';
    text += part;
  }
  return text + ")";
}

class Parser {
 public:
  explicit Parser(std::streambuf& source) : scanner_(source, /*trackLines=*/true) {}

  // Parses statements up to the end of the input and writes each one's tree to `out`, as
  // soon as its semicolon is read; with `flush`, flushed then. An exception from the input's
  // buffer leaves it.
  void parse(std::ostream& out, bool flush) {
    for (advance(); current_.type != Token::DONE; advance()) {
      out << statement() << '\n';
      if (flush) out.flush();
    }
  }

 private:
  // The current token is the one that next() last returned. Its lexeme is borrowed from the
  // scanner and lasts only until the following next(), so take() copies what the tree keeps.
  void advance() { current_ = scanner_.next(); }

  std::string take() {
    std::string lexeme(current_.lexeme);
    advance();
    return lexeme;
  }

  bool check(Token::TokenType type) const { return current_.type == type; }

  void expect(Token::TokenType type, const std::string& what) {
    if (!check(type)) fail(current_, "expected " + what);
    advance();
  }

  // The semicolon that ends a statement: it stays current, and nothing after it is read.
  void endStatement() {
    if (!check(Token::SC)) fail(current_, "expected ';'");
  }

  std::string statement() {
    switch (current_.type) {
      case Token::INTKW:
      case Token::STRKW: {
        const std::string keyword = take();
        if (!check(Token::VAR)) fail(current_, "expected a variable name");
        const std::string name = take();
        endStatement();
        return tree({keyword, name});
      }
      case Token::PRINTKW: {
        advance();
        const std::string value = expression();
        endStatement();
        return tree({"print", value});
      }
      case Token::VAR: {
        // Looking ahead leaves the variable current, so the message can still name it.
        const lexer::ScannedToken after = scanner_.peek();
        if (after.type != Token::EQOP)
          fail(after, "expected '=' after '" + std::string(current_.lexeme) + "'");
        const std::string name = take();
        advance();
        const std::string value = expression();
        endStatement();
        return tree({"=", name, value});
      }
      default: fail(current_, "unexpected '" + std::string(current_.lexeme) + "'");
    }
  }

  std::string expression() {
    std::string left = term();
    while (check(Token::PLUSOP) || check(Token::MINUSOP)) {
      const std::string op = take();
      left = tree({op, left, term()});
    }
    return left;
  }

  std::string term() {
    std::string left = primary();
    while (check(Token::STAROP)) {
      advance();
      left = tree({"*", left, primary()});
    }
    return left;
  }

  std::string primary() {
    switch (current_.type) {
      case Token::VAR:
      case Token::ICONST:
      case Token::SCONST: return take();
      case Token::LPAREN: {
        advance();
        std::string inner = expression();
        expect(Token::RPAREN, "')'");
        return inner;
      }
      default: fail(current_, "expected an expression");
    }
  }

  // No rule accepts an error token, so every lexical error is reported here too, in its turn.
  [[noreturn]] static void fail(const lexer::ScannedToken& at, std::string message) {
    if (at.type == Token::ERR) message = lexer::describe(at.error);
    if (at.type == Token::DONE) message += " at the end of the input";
    throw ParseError{at.position, std::move(message)};
  }

  lexer::Scanner scanner_;
  lexer::ScannedToken current_;
};

// Why reading failed: the system's reason, where the stream buffer gave one.
std::string reason(const std::exception& e) {
  const auto* failure = dynamic_cast<const std::system_error*>(&e);
  if (failure != nullptr && failure->code().category() == std::system_category())
    return failure->code().message();
  if (failure != nullptr && errno != 0) return std::strerror(errno);
  return e.what();
}

}  // namespace

int main(int argc, char** argv) {
  // Unsynchronised with C's stdio, std::cin reads in blocks rather than a byte at a time, and
  // std::cout writes in blocks.
  std::ios::sync_with_stdio(false);
  if (argc > 2) {
    std::cerr << "usage: parser [FILE]\n";
    return 2;
  }
  const bool fromStdin = argc < 2 || std::string_view(argv[1]) == "-";
  const std::string name = fromStdin ? "<stdin>" : argv[1];
  std::ifstream file;
  if (!fromStdin) {
    errno = 0;
    file.open(name, std::ios::binary);
    if (!file) {
      std::cerr << "parser: cannot open " << name << ": "
                << (errno != 0 ? std::strerror(errno) : "not opened") << '\n';
      return 1;
    }
  }

  Parser parser(fromStdin ? *std::cin.rdbuf() : *file.rdbuf());
  try {
    errno = 0;
    parser.parse(std::cout, isatty(STDOUT_FILENO) != 0);
  } catch (const ParseError& e) {
    // std::cerr is tied to std::cout: the trees printed so far come out first.
    std::cerr << name << ':' << e.where.line << ':' << e.where.column << ": " << e.message << '\n';
    return 1;
  } catch (const std::bad_alloc&) {
    std::cerr << "parser: memory exhausted\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "parser: cannot read " << name << ": " << reason(e) << '\n';
    return 1;
  }
  if (!std::cout.flush()) {
    std::cerr << "parser: cannot write the output\n";
    return 1;
  }
}

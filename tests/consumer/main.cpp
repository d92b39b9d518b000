// A parser-to-be that uses the installed scanner. With no argument it lists the tokens of
// standard input, one a line, up to the end or the first error. With "check" it checks what a
// caller relies on: getToken behaves as istream's own input functions do, and lexer::Scanner
// gives offsets, positions and error kinds, one token of lookahead, iteration, a start in the
// middle of an input, a failed state after its buffer throws, and over a text in memory
// lexemes that lie in the text and outlive the scanner.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <unistd.h>

#include <lexer/scanner.h>
#include <lexer/token.h>

#if __cplusplus >= 202002L
#include <ranges>
#elif defined(CONSUMER_WANTS_CXX20)
#error "built as C++17 where C++20 was asked for"
#endif

// The consumer's own token type: the library declares nothing at global scope.
struct Token {
  int kind;
};

using lexer::ScannedToken;
using Kind = lexer::Token::TokenType;

namespace {

int failures = 0;

// Notes a failed check in failures and returns, so one run reports each failure it reaches; main
// turns the count into the exit status.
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

// Flushing an ostream ends in its buffer's sync, so syncs counts the flushes; the 0 returned
// reports success and leaves the ostream good.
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
    std::vector<Kind> kinds;
    // The loop tests fail(), not eof(): 12 ends at the end of input and sets only eofbit, so one
    // more turn collects DONE, which sets failbit. The bound of 10 ends the loop if DONE were ever
    // to leave the stream usable.
    while (in && kinds.size() < 10)
      kinds.push_back(lexer::getToken(in).getType());
    expect(kinds == std::vector<Kind>{lexer::Token::VAR, lexer::Token::ICONST, lexer::Token::DONE},
           "a while (in) loop ends after the last token");
  }
  {
    std::istringstream in("x");
    expect(lexer::getToken(in).getType() == lexer::Token::VAR && in.eof() && !in.fail(),
           "a token that ends at the end of input sets eofbit alone");
    expect(lexer::getToken(in).getType() == lexer::Token::DONE && in.fail(),
           "then DONE sets failbit");
  }
  {
    std::istringstream in("x=1;");
    // Takes x, =, 1 and ;. A delimiter is complete without a look at the next byte, so the end is
    // still unseen and the fifth call is the one that meets it; the sixth finds eofbit set and
    // adds failbit.
    for (int i = 0; i < 4; ++i)
      lexer::getToken(in);
    expect(lexer::getToken(in).getType() == lexer::Token::DONE && in.eof() && !in.fail(),
           "DONE after a delimiter at the end sets eofbit alone");
    expect(lexer::getToken(in).getType() == lexer::Token::DONE && in.fail(),
           "then DONE sets failbit");
  }
  {
    // Reading a number from abc sets failbit with the text still unread, and getToken must then
    // give DONE rather than a token of it.
    std::istringstream in("abc def");
    int n = 0;
    in >> n;
    expect(lexer::getToken(in).getType() == lexer::Token::DONE, "a failed stream gives DONE");
  }
  {
    char name[] = "/tmp/lexer-consumer-XXXXXX";
    close(mkstemp(name));
    const std::string path = name;
    std::ofstream(path) << "x";
    std::ifstream in(path);
    expect(lexer::getToken(in).getType() == lexer::Token::VAR, "the file's token");
    expect(lexer::getToken(in).getType() == lexer::Token::DONE, "DONE at its end");
    // The stream has met its end and keeps eofbit, so the bytes added here must not show up as new
    // tokens.
    std::ofstream(path, std::ios::app) << " y z";
    expect(lexer::getToken(in).getType() == lexer::Token::DONE, "DONE again after the file grew");
    std::remove(path.c_str());
  }
  {
    Throwing buf;
    std::istream in(&buf);
    expect(lexer::getToken(in).getType() == lexer::Token::DONE && in.bad(),
           "an exception sets badbit");
    std::istream strict(&buf);
    // exceptions() throws at once if the stream already holds a bit it names, so this needs a new
    // stream over buf: the first one is already bad.
    strict.exceptions(std::ios_base::badbit);
    bool rethrown = false;
    try {
      lexer::getToken(strict);
    } catch (const std::runtime_error&) {
      rethrown = true;
    }
    expect(rethrown && strict.bad(), "rethrown when exceptions() ask for badbit");
    // Linux lets a directory be opened for reading; only the read itself fails, so the error shows
    // in getToken and not at the open.
    std::ifstream directory("/");
    expect(lexer::getToken(directory).getType() == lexer::Token::DONE && directory.bad(),
           "a directory opened as a file gives DONE and badbit");
  }
  {
    CountsSyncs sink;
    std::ostream prompt(&sink);
    std::istringstream in("x");
    in.tie(&prompt);
    lexer::getToken(in);
    expect(sink.syncs == 1, "the tied stream is flushed before reading");
  }
}

void checkScanner() {
  std::stringbuf buf("int x;\n  y = 12a");
  lexer::Scanner first(buf, true);
  const lexer::ScannedToken intkw = first.next();
  expect(intkw.type == lexer::Token::INTKW && intkw.offset == 0, "int at 0");
  // The move comes after the first token: the new scanner has to take over the place in buf, the
  // offset and the line tracking, or x would not come out at 4.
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
  expect(err.type == lexer::Token::ERR && err.lexeme == "12a" && err.offset == 13 &&
             err.error == lexer::ScanError::kBadNumber,
         "the error, its offset and its kind");
  expect(scanner.position().line == 2 && scanner.position().column == 7, "the error's place");

  // Texts that differ by little have different kinds: a string cut by a line feed against one cut
  // by the end, a slash followed by another byte against a slash at the end. The text also serves
  // as the failure message.
  const std::pair<const char*, lexer::ScanError> errors[] = {
      {"/", lexer::ScanError::kSlashAtEnd},       {"/x", lexer::ScanError::kSlashNotComment},
      {"9_", lexer::ScanError::kBadNumber},       {"\"a\nb", lexer::ScanError::kStringCutByLine},
      {"\"a", lexer::ScanError::kStringCutByEnd}, {"#", lexer::ScanError::kBadByte},
  };
  for (const auto& [text, why] : errors) {
    std::stringbuf b(text);
    lexer::Scanner s(b);
    const lexer::ScannedToken t = s.next();
    expect(t.type == lexer::Token::ERR && t.error == why, text);
    // Lines count from 1, so 0 can stand for a position that was not tracked.
    expect(s.position().line == 0, "no positions unless asked for");
  }
}

// A stream buffer that hands out its text one byte at a time, as an unbuffered device would.
class OneByteBuf : public std::streambuf {
 public:
  explicit OneByteBuf(std::string text) : text_(std::move(text)) {}

 protected:
  // The get area is the single byte_, overwritten by each refill, so a lexeme longer than a byte
  // cannot be a view into this buffer and has to be gathered by the reader.
  int_type underflow() override {
    if (pos_ == text_.size()) return traits_type::eof();
    byte_ = text_[pos_++];
    setg(&byte_, &byte_, &byte_ + 1);
    return traits_type::to_int_type(byte_);
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
  char byte_ = 0;
};

void checkParserNeeds() {
  {
    std::stringbuf buf("\"oops\nint x;");
    lexer::Scanner scanner(buf, true);
    const ScannedToken err = scanner.next();
    expect(err.type == lexer::Token::ERR && err.error == lexer::ScanError::kStringCutByLine &&
               lexer::describe(err.error) == "a string constant cut by the end of its line",
           "a string cut by its line, and its description");
    const ScannedToken intkw = scanner.next();
    expect(intkw.type == lexer::Token::INTKW && intkw.position.line == 2 &&
               intkw.position.column == 1 && scanner.position().line == 2 &&
               scanner.position().column == 1,
           "the token after a line feed in an error is at line 2, column 1");
    const ScannedToken x = scanner.next();
    expect(x.position.line == 2 && x.position.column == 5, "x at 2:5, in the token");
    expect(intkw.position.line == 2, "a kept token keeps its position");
  }
  {
    // One token of lookahead: the current token and the peeked one are both valid until the
    // next call of next(), even when the peeked one is long and comes a byte at a time.
    const std::string longName(100000, 'a');
    // 100000 bytes at one a refill: peek must gather the long name without disturbing the lexeme
    // of +, which cur still shows.
    OneByteBuf buf("+ " + longName + " -");
    lexer::Scanner scanner(buf);
    ScannedToken cur = scanner.next();
    expect(scanner.peek().lexeme == longName && cur.lexeme == "+", "held + across a peek");
    expect(scanner.peek().lexeme == longName, "a second peek gives the same token");
    cur = scanner.next();
    const ScannedToken ahead = scanner.peek();
    expect(cur.lexeme == longName && ahead.lexeme == "-", "held long token across a peek");
    expect(scanner.next().lexeme == "-" && scanner.next().type == lexer::Token::DONE,
           "next() gives the peeked tokens");
  }
  {
    std::stringbuf buf("a b");
    lexer::Scanner scanner(buf);
    lexer::Scanner taker = std::move(scanner);
    // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    expect(scanner.next().type == lexer::Token::DONE && scanner.peek().type == lexer::Token::DONE,
           "a moved-from scanner gives DONE");
    // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    expect(taker.next().lexeme == "a", "the scanner it moved to goes on");
  }
  {
    // A header line read by other code first, then the scanner told where it starts.
    std::stringbuf buf("header line\n\n\n  x;");
    std::istream in(&buf);
    std::string header;
    std::getline(in, header);
    lexer::ScanOptions where;
    where.trackLines = true;
    where.offset = header.size() + 1;
    where.line = 2;
    lexer::Scanner scanner(buf, where);
    const ScannedToken x = scanner.next();
    expect(x.lexeme == "x" && x.offset == 16 && x.position.line == 4 && x.position.column == 3,
           "a scanner started at a given offset and line counts on from them");
  }
  {
    std::stringbuf buf("int n; 12a x");
    lexer::Scanner scanner(buf);
    // The lexemes are copied to strings because over a stream buffer a token's lexeme is good only
    // until the scanner moves on.
    std::vector<std::string> lexemes;
    for (const ScannedToken& t : scanner)
      lexemes.emplace_back(t.lexeme);
    expect(lexemes == std::vector<std::string>{"int", "n", ";", "12a", "x"},
           "iteration gives every token, errors included, and stops before DONE");
  }
#if __cplusplus >= 202002L
  {
    std::stringbuf buf("a = b + c; print a;");
    lexer::Scanner scanner(buf);
    static_assert(std::ranges::input_range<lexer::Scanner>);
    static_assert(std::ranges::common_range<lexer::Scanner>);
    std::vector<std::string> names;
    for (const ScannedToken& t : scanner | std::views::filter([](const ScannedToken& t) {
                                   return t.type == lexer::Token::VAR;
                                 }))
      names.emplace_back(t.lexeme);
    expect(names == std::vector<std::string>{"a", "b", "c", "a"}, "a ranges pipeline");
  }
#endif
  {
    // The first read gives ab, the second throws, the third gives cd ef, and later ones the end.
    // ab reaches the end of its piece, so the scanner must read again to know whether the name
    // goes on, and meets the exception with a token half read.
    class FailsOnce : public std::streambuf {
     protected:
      int_type underflow() override {
        ++reads_;
        if (reads_ == 2) throw std::runtime_error("device gone");
        if (reads_ > 3) return traits_type::eof();
        text_ = reads_ == 1 ? "ab" : "cd ef";
        setg(text_.data(), text_.data(), text_.data() + text_.size());
        return traits_type::to_int_type(text_[0]);
      }

     private:
      int reads_ = 0;
      std::string text_;
    };
    FailsOnce buf;
    lexer::Scanner scanner(buf);
    bool thrown = false;
    try {
      scanner.next();
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    expect(thrown && scanner.failed(), "an exception from the buffer leaves next(), and fails it");
    // The buffer would give cd ef if it were read again, so DONE here shows that the scanner
    // neither returns to the buffer nor hands out ab.
    expect(scanner.next().type == lexer::Token::DONE && scanner.peek().type == lexer::Token::DONE &&
               scanner.next().type == lexer::Token::DONE,
           "a failed scanner gives DONE, not a token of what it had read");
  }
}

// Tokens of a text in memory are views into it: they can be kept, from next(), peek() or an
// iterator pair, as long as the text lives.
void checkText() {
  const std::string text = "int count;\ncount = 12;\nprint \"s\" 7x";
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  {
    lexer::Scanner scanner(text);
    const ScannedToken name = scanner.next(), second = scanner.next(), value = scanner.next();
    expect(name.lexeme == "int" && second.lexeme == "count" && value.lexeme == ";",
           "three tokens held from next()");
  }
  std::vector<ScannedToken> kept;
  {
    lexer::Scanner scanner(text);
    // The scanner dies at the end of this block while kept lives on; its lexemes point into text,
    // not into the scanner.
    kept.assign(scanner.begin(), scanner.end());
  }
  std::vector<std::string> lexemes;
  bool inside = true;
  for (const ScannedToken& t : kept) {
    lexemes.emplace_back(t.lexeme);
    // Comparing addresses and not just characters is what tells a view into text from an equal
    // copy elsewhere.
    inside = inside && t.lexeme.data() >= begin && t.lexeme.data() + t.lexeme.size() <= end &&
             t.lexeme.data() == begin + t.offset;
  }
  expect(inside, "every lexeme lies in the text, at its offset");
  expect(lexemes == std::vector<std::string>{"int", "count", ";", "count", "=", "12", ";", "print",
                                             "\"s\"", "7x"},
         "tokens kept from an iterator pair are intact after the scanner is gone");
  std::stringbuf buf(text);
  lexer::Scanner stream(buf, true);
  lexer::ScanOptions lines;
  lines.trackLines = true;
  lexer::Scanner fromText(text, lines);
  bool same = true;
  // The pair is compared before the loop looks for DONE, so a scanner that ends early shows as a
  // difference in type; stopping at either DONE keeps the loop from running past the end of one of
  // them.
  for (;;) {
    const ScannedToken a = stream.next(), b = fromText.next();
    same = same && a.type == b.type && a.lexeme == b.lexeme && a.offset == b.offset &&
           a.position.line == b.position.line && a.position.column == b.position.column;
    if (a.type == lexer::Token::DONE || b.type == lexer::Token::DONE) break;
  }
  expect(same, "the text scanner gives the stream scanner's tokens and places");
  lexer::Scanner literal("x;");
  expect(literal.next().lexeme == "x" && !literal.failed(), "a string literal is a text");
  static_assert(!std::is_constructible_v<lexer::Scanner, std::string>,
                "a temporary std::string is refused");
  // One type for both ends is what lets begin() and end() be handed to functions such as
  // vector::assign above. decltype does not run the calls, so no token is taken here.
  static_assert(std::is_same_v<decltype(literal.begin()), decltype(literal.end())>,
                "end() is an iterator of the same type");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "check") {
    checkGetToken();
    checkScanner();
    checkParserNeeds();
    checkText();
    std::cout << (failures == 0 ? "checks passed" : "checks failed") << '\n';
    return failures == 0 ? 0 : 1;
  }
  // Each token is written before its type is looked at, so the last line shows DONE or ERR; both
  // end with status 0.
  for (;;) {
    const lexer::Token t = lexer::getToken(std::cin);
    std::cout << t << '\n';
    if (t.getType() == lexer::Token::DONE || t.getType() == lexer::Token::ERR) return 0;
  }
}

#include "scanner/scanner.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scanner/block.h"
#include "scanner/bytes.h"
#include "scanner/classify.h"
#include "scanner/grammar.h"
#include "tests/chunked_buf.h"

namespace {

using Kind = Token::TokenType;
using Tokens = std::vector<std::pair<Kind, std::string>>;

std::string show(const std::string& s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

struct Case {
  std::string input;
  Tokens tokens;       // read in order with getToken
  std::string unread;  // what the stream still holds afterwards
};

const Case kCases[] = {
    {"", {{Token::DONE, ""}}, ""},
    {" \t\n\v\f\r ", {{Token::DONE, ""}}, ""},
    {"x", {{Token::VAR, "x"}, {Token::DONE, ""}}, ""},
    {";", {{Token::SC, ";"}, {Token::DONE, ""}}, ""},
    {"int x;\n", {{Token::INTKW, "int"}, {Token::VAR, "x"}}, ";\n"},
    {"print string int",
     {{Token::PRINTKW, "print"}, {Token::STRKW, "string"}, {Token::INTKW, "int"}},
     ""},
    {"printx Print prin strings",
     {{Token::VAR, "printx"}, {Token::VAR, "Print"}, {Token::VAR, "prin"}, {Token::VAR, "strings"}},
     ""},
    {"print;", {{Token::PRINTKW, "print"}, {Token::SC, ";"}}, ""},
    {"print(x)",
     {{Token::PRINTKW, "print"}, {Token::LPAREN, "("}, {Token::VAR, "x"}, {Token::RPAREN, ")"}},
     ""},
    {"x=5", {{Token::VAR, "x"}, {Token::EQOP, "="}, {Token::ICONST, "5"}, {Token::DONE, ""}}, ""},
    {"-5*+",
     {{Token::MINUSOP, "-"}, {Token::ICONST, "5"}, {Token::STAROP, "*"}, {Token::PLUSOP, "+"}},
     ""},
    {"007 ", {{Token::ICONST, "007"}}, " "},
    {"123456789012345678901234567890;", {{Token::ICONST, "123456789012345678901234567890"}}, ";"},
    // The byte that ends a word or a number stays unread.
    {"abc def", {{Token::VAR, "abc"}}, " def"},
    {"42)", {{Token::ICONST, "42"}}, ")"},
    // Inside a word every byte but whitespace and delimiters belongs to it.
    {"x//c", {{Token::VAR, "x//c"}, {Token::DONE, ""}}, ""},
    {"a1_.\"/\x80\xff\x01 ", {{Token::VAR, "a1_.\"/\x80\xff\x01"}}, " "},
    {std::string("a\0b;", 4), {{Token::VAR, std::string("a\0b", 3)}}, ";"},
    {"x //c\ny", {{Token::VAR, "x"}, {Token::VAR, "y"}, {Token::DONE, ""}}, ""},
    // Comments.
    {"//a\n//b\n\n  //c\nz", {{Token::VAR, "z"}}, ""},
    {"// last line", {{Token::DONE, ""}, {Token::DONE, ""}}, ""},
    {"// last line\n", {{Token::DONE, ""}}, ""},
    {"//\r\n;", {{Token::SC, ";"}}, ""},
    {"///\"x\n;", {{Token::SC, ";"}}, ""},
    // Errors, and the bytes they consume.
    {"/", {{Token::ERR, "/"}}, ""},
    {"/*x", {{Token::ERR, "/*"}}, "x"},
    {"/ /", {{Token::ERR, "/ "}}, "/"},
    {"12ab", {{Token::ERR, "12a"}}, "b"},
    {"1/2", {{Token::ERR, "1/"}}, "2"},
    {"9\"x\"", {{Token::ERR, "9\""}}, "x\""},
    {"  _x", {{Token::ERR, "_"}}, "x"},
    {"\n#!", {{Token::ERR, "#"}}, "!"},
    {",", {{Token::ERR, ","}}, ""},
    {std::string("\0a", 2), {{Token::ERR, std::string("\0", 1)}}, "a"},
    {"\x80z", {{Token::ERR, "\x80"}}, "z"},
    {"\xff", {{Token::ERR, "\xff"}}, ""},
    // String constants.
    {"\"a;b//c\";", {{Token::SCONST, "\"a;b//c\""}}, ";"},
    {"\"\"x", {{Token::SCONST, "\"\""}}, "x"},
    {"\"a\\\"b", {{Token::SCONST, "\"a\\\""}}, "b"},
    {std::string("\"x\x80\0\r\"", 6), {{Token::SCONST, std::string("\"x\x80\0\r\"", 6)}}, ""},
    {"\"cut\nnext", {{Token::ERR, "\"cut\n"}}, "next"},
    {"\"cut at end", {{Token::ERR, "\"cut at end"}}, ""},
    {"\"", {{Token::ERR, "\""}}, ""},
    // A keyword and a string holding it are different tokens.
    {"int \"int\"", {{Token::INTKW, "int"}, {Token::SCONST, "\"int\""}}, ""},
};

// Comments whose line feeds, and the lines after them, fall at, before and after the ends of
// the vector scan's chunks and of blocks: one after a token, over the masks; runs of comment
// lines, some indented, with quotes, blanks and slashes in them, passed together, ended by a
// token, by a slash that opens no comment, by a slash at the end, by blank lines, or cut by the
// end.
std::vector<Case> commentCases() {
  const std::size_t sizes[] = {0,  1,  2,  13, 14, 15, 16, 17,  45,  46,  47,  48,  59, 60,
                               61, 62, 63, 64, 65, 66, 67, 125, 126, 127, 128, 129, 700};
  const auto bodyOf = [](std::size_t n) {
    std::string body;
    for (std::size_t i = 0; i < n; ++i)
      body += i % 7 == 3 ? '"' : i % 5 == 2 ? ' ' : i % 11 == 6 ? '/' : 'c';
    return body;
  };
  const auto join = [](std::initializer_list<std::string_view> parts) {
    std::string text;
    for (const std::string_view part : parts)
      text += part;
    return text;
  };
  std::vector<Case> cases;
  for (const std::size_t before : {0u, 1u, 61u}) {
    const std::string pad(before, ' ');
    for (const std::size_t n : sizes) {
      const std::string first = join({"//", bodyOf(n), "\n"});
      cases.push_back({join({pad, first, "z"}), {{Token::VAR, "z"}, {Token::DONE, ""}}, ""});
      cases.push_back(
          {join({pad, "a ", first, "b;"}), {{Token::VAR, "a"}, {Token::VAR, "b"}}, ";"});
      cases.push_back({join({pad, "a //", bodyOf(n)}),
                       {{Token::VAR, "a"}, {Token::DONE, ""}, {Token::DONE, ""}},
                       ""});
      for (const std::size_t m : {0u, 1u, 61u, 62u, 63u, 64u}) {
        const std::string second = join({"//", bodyOf(m), "\n"});
        cases.push_back({join({pad, first, second, "7;"}), {{Token::ICONST, "7"}}, ";"});
        cases.push_back({join({pad, "x ", first, " \t", second, "\n  //\n/y z"}),
                         {{Token::VAR, "x"}, {Token::ERR, "/y"}, {Token::VAR, "z"}},
                         ""});
        cases.push_back(
            {join({pad, first, second, "/"}), {{Token::ERR, "/"}, {Token::DONE, ""}}, ""});
        cases.push_back({join({pad, first, second, "\n \n"}), {{Token::DONE, ""}}, ""});
        cases.push_back({join({pad, first, "//", bodyOf(m)}), {{Token::DONE, ""}}, ""});
      }
    }
  }
  // In a last block that the blocks before it leave line feeds and tokens after: 300 lines of
  // one token each, and comment lines to move the last one.
  std::string lines;
  Tokens tokens;
  for (int i = 0; i < 300; ++i) {
    lines += "z\n";
    tokens.emplace_back(Token::VAR, "z");
  }
  tokens.emplace_back(Token::DONE, "");
  for (int more = 0; more < 4; ++more) {
    for (const std::size_t n : sizes) {
      cases.push_back({join({lines, "//", bodyOf(n)}), tokens, ""});
      cases.push_back({join({lines, "//", bodyOf(n), "\n//\nz"}), tokens, ""});
      cases.back().tokens.back() = {Token::VAR, "z"};
    }
    lines += "//\n";
  }
  return cases;
}

using testing_support::ChunkedBuf;

std::string rest(std::streambuf& buf) {
  std::string out;
  for (int c; (c = buf.sbumpc()) != std::char_traits<char>::eof();)
    out += static_cast<char>(c);
  return out;
}

// One way of scanning: reads `count` tokens of `input`, then what stays unread.
using Path =
    std::function<std::pair<Tokens, std::string>(const std::string& input, std::size_t count)>;

std::pair<Tokens, std::string> withGetToken(std::streambuf& buf, std::size_t count) {
  std::istream in(&buf);
  Tokens got;
  for (std::size_t i = 0; i < count; ++i) {
    const Token t = getToken(in);
    got.emplace_back(t.getType(), t.getLexeme());
  }
  return {got, rest(buf)};
}

std::pair<Tokens, std::string> withScanner(std::streambuf& buf, std::size_t count) {
  lexer::Scanner scanner(buf);
  Tokens got;
  for (std::size_t i = 0; i < count; ++i) {
    const lexer::ScannedToken t = scanner.next();
    got.emplace_back(t.type, std::string(t.lexeme));
  }
  return {got, rest(buf)};
}

// The text scanner: the same, with what stays unread taken from the end of the last token.
std::pair<Tokens, std::string> withText(const std::string& input, std::size_t count,
                                        bool peekFirst = false) {
  lexer::Scanner scanner{std::string_view(input)};
  Tokens got;
  std::size_t end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (peekFirst) scanner.peek();
    const lexer::ScannedToken t = scanner.next();
    got.emplace_back(t.type, std::string(t.lexeme));
    end = static_cast<std::size_t>(t.offset) + t.lexeme.size();
  }
  return {got, input.substr(end)};
}

// The vector scan on (where the processor has it) or off for the cursors made while it lives.
class VectorScan {
 public:
  explicit VectorScan(bool on) { lexer::useVectorScan(on); }
  ~VectorScan() { lexer::useVectorScan(true); }
  VectorScan(const VectorScan&) = delete;
  VectorScan& operator=(const VectorScan&) = delete;
};

// The first stretch of the block cursors made while it lives.
class FirstStretch {
 public:
  explicit FirstStretch(std::size_t chunks) : before_(lexer::firstStretch()) {
    lexer::useFirstStretch(chunks);
  }
  ~FirstStretch() { lexer::useFirstStretch(before_); }
  FirstStretch(const FirstStretch&) = delete;
  FirstStretch& operator=(const FirstStretch&) = delete;

 private:
  std::size_t before_;
};

std::pair<Tokens, std::string> withBlocks(const std::string& input, std::size_t chunk,
                                          std::size_t count, bool vector = true,
                                          std::size_t stretch = lexer::firstStretch()) {
  const VectorScan scan(vector);
  const FirstStretch first(stretch);
  lexer::GuardedString buf(input, chunk);
  Tokens got;
  lexer::withBlockCursor(buf, [&](auto& cursor) {
    for (std::size_t i = 0; i < count; ++i) {
      const lexer::BlockToken t = lexer::scanToken(cursor);
      got.emplace_back(t.type(), std::string(t.lexeme()));
    }
  });
  return {got, rest(buf)};
}

// A new cursor for each token, so that windows start in the middle of a block.
std::pair<Tokens, std::string> withCursorEach(const std::string& input, std::size_t chunk,
                                              std::size_t count) {
  lexer::GuardedString buf(input, chunk);
  Tokens got;
  for (std::size_t i = 0; i < count; ++i) {
    lexer::withBlockCursor(buf, [&](auto& cursor) {
      const lexer::BlockToken t = lexer::scanToken(cursor);
      got.emplace_back(t.type(), std::string(t.lexeme()));
    });
  }
  return {got, rest(buf)};
}

const std::pair<const char*, Path> kPaths[] = {
    {"getToken on a string stream",
     [](const std::string& input, std::size_t n) {
       std::stringbuf buf(input);
       return withGetToken(buf, n);
     }},
    {"getToken without a get area",
     [](const std::string& input, std::size_t n) {
       ChunkedBuf buf(input, 0);
       return withGetToken(buf, n);
     }},
    {"Scanner on 3-byte get areas",
     [](const std::string& input, std::size_t n) {
       ChunkedBuf buf(input, 3);
       return withScanner(buf, n);
     }},
    {"Scanner without a get area",
     [](const std::string& input, std::size_t n) {
       ChunkedBuf buf(input, 0);
       return withScanner(buf, n);
     }},
    {"Scanner over the text",
     [](const std::string& input, std::size_t n) { return withText(input, n); }},
    {"Scanner over the text, peeking first",
     [](const std::string& input, std::size_t n) { return withText(input, n, true); }},
    {"Scanner over the text, byte loops",
     [](const std::string& input, std::size_t n) {
       const VectorScan scan(false);
       return withText(input, n);
     }},
    {"one guarded block",
     [](const std::string& input, std::size_t n) { return withBlocks(input, 0, n); }},
    {"guarded blocks of one byte",
     [](const std::string& input, std::size_t n) { return withBlocks(input, 1, n); }},
    {"guarded blocks of 70 bytes",
     [](const std::string& input, std::size_t n) { return withBlocks(input, 70, n); }},
    {"guarded blocks of 64 bytes",
     [](const std::string& input, std::size_t n) { return withBlocks(input, 64, n); }},
    {"guarded blocks of 300 bytes",
     [](const std::string& input, std::size_t n) { return withBlocks(input, 300, n); }},
    {"one guarded block, a first stretch of one chunk",
     [](const std::string& input, std::size_t n) { return withBlocks(input, 0, n, true, 1); }},
    {"guarded blocks of 300 bytes, a first stretch of one chunk",
     [](const std::string& input, std::size_t n) { return withBlocks(input, 300, n, true, 1); }},
    {"one guarded block, byte loops",
     [](const std::string& input, std::size_t n) { return withBlocks(input, 0, n, false); }},
    {"guarded blocks of one byte, byte loops",
     [](const std::string& input, std::size_t n) { return withBlocks(input, 1, n, false); }},
    {"guarded blocks of 64 bytes, byte loops",
     [](const std::string& input, std::size_t n) { return withBlocks(input, 64, n, false); }},
    {"a guarded block and a cursor for each token",
     [](const std::string& input, std::size_t n) { return withCursorEach(input, 0, n); }},
};

// For the tests that take a scanner over get areas of every size, the size that stands for
// the text scanner.
constexpr std::size_t kText = SIZE_MAX;

// A scanner over `input`: over the text itself for chunk kText, else over a ChunkedBuf of that
// chunk size, made in `buf`.
lexer::Scanner scannerOn(const std::string& input, std::size_t chunk,
                         std::unique_ptr<ChunkedBuf>& buf, bool trackLines = false) {
  lexer::ScanOptions options;
  options.trackLines = trackLines;
  if (chunk == kText) return lexer::Scanner(std::string_view(input), options);
  buf = std::make_unique<ChunkedBuf>(input, chunk);
  return lexer::Scanner(*buf, options);
}

std::string chunkName(std::size_t chunk) {
  return chunk == kText ? "the text" : "chunk " + std::to_string(chunk);
}

TEST(ScannerTest, CasesOnEveryPath) {
  for (const auto& [path, scan] : kPaths) {
    for (const Case& c : kCases) {
      const auto [got, unread] = scan(c.input, c.tokens.size());
      EXPECT_EQ(got, c.tokens) << path << ", input: " << show(c.input);
      EXPECT_EQ(show(unread), show(c.unread)) << path << ", input: " << show(c.input);
    }
  }
}

TEST(ScannerTest, CommentsAroundChunkAndBlockEndsOnEveryPath) {
  const std::vector<Case> cases = commentCases();
  for (const auto& [path, scan] : kPaths) {
    for (const Case& c : cases) {
      const auto [got, unread] = scan(c.input, c.tokens.size());
      EXPECT_EQ(got, c.tokens) << path << ", input: " << show(c.input);
      EXPECT_EQ(show(unread), show(c.unread)) << path << ", input: " << show(c.input);
    }
  }
}

// Every token of `input` up to the first that ends a run, that one included.
Tokens allTokens(const std::string& input) {
  lexer::GuardedString buf(input);
  return lexer::withBlockCursor(buf, [](auto& cursor) {
    Tokens got;
    for (;;) {
      const lexer::BlockToken t = lexer::scanToken(cursor);
      got.emplace_back(t.type(), std::string(t.lexeme()));
      if (t.type() == Token::DONE || t.type() == Token::ERR) return got;
    }
  });
}

// No token runs across a line feed: a text scanned whole, and cut after any of its line feeds
// and scanned piece by piece, each from its own start, give the same tokens. Files are read on
// every core cut so.
// A block cursor scans as the process does: with the vector scan wherever it is on.
TEST(ScannerTest, BlockCursorScansAsTheProcessDoes) {
  lexer::GuardedString buf("x");
  for (const bool on : {true, false}) {
    const VectorScan scan(on);
    const bool vector = lexer::withBlockCursor(
        buf, [](auto& cursor) { return std::decay_t<decltype(cursor)>::kVectorScan; });
    EXPECT_EQ(vector, on && lexer::vectorScanSupported()) << "vector scan on: " << on;
  }
}

TEST(ScannerTest, EveryLineStartIsATokenStart) {
  std::vector<std::string> inputs;
  for (const Case& c : kCases)
    inputs.push_back(c.input);
  std::mt19937 rng(11);
  const char alphabet[] = "ab1 \n\n;\"/=+-()\r\t\x80_";
  for (int i = 0; i < 3000; ++i) {
    std::string s(rng() % 30, ' ');
    for (char& c : s)
      c = alphabet[rng() % (sizeof alphabet - 1)];
    inputs.push_back(s);
  }
  for (const std::string& input : inputs) {
    const Tokens whole = allTokens(input);
    for (std::size_t lf = input.find('\n'); lf != std::string::npos;
         lf = input.find('\n', lf + 1)) {
      Tokens pieces = allTokens(input.substr(0, lf + 1));
      if (pieces.back().first == Token::DONE) {
        pieces.pop_back();
        const Tokens rest = allTokens(input.substr(lf + 1));
        pieces.insert(pieces.end(), rest.begin(), rest.end());
      }
      EXPECT_EQ(pieces, whole) << "cut after byte " << lf << " of " << show(input);
    }
  }
}

TEST(ScannerTest, DoneRepeats) {
  std::istringstream in("x");
  EXPECT_EQ(getToken(in).getType(), Token::VAR);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(getToken(in).getType(), Token::DONE);
}

TEST(ScannerTest, ManyCommentLinesInOneCall) {
  std::string input;
  for (int i = 0; i < 100000; ++i)
    input += "// comment line\n";
  input += "x";
  std::istringstream in(input);
  Token t = getToken(in);
  EXPECT_EQ(t.getType(), Token::VAR);
  EXPECT_EQ(t.getLexeme(), "x");
}

TEST(ScannerTest, IsDelimiter) {
  std::string delimiters;
  for (int c = -1; c < 300; ++c) {
    if (isDelimiter(c)) delimiters += static_cast<char>(c);
  }
  EXPECT_EQ(delimiters, "()*+-;=");
}

// What the first byte of a token alone decides, checked against the C library's classes.
TEST(ScannerTest, EveryFirstByteOnEveryPath) {
  const char delimiters[] = "()*+-;=";
  const Kind delimiterKinds[] = {Token::LPAREN,  Token::RPAREN, Token::STAROP, Token::PLUSOP,
                                 Token::MINUSOP, Token::SC,     Token::EQOP};
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    Kind kind = Token::ERR;
    std::string lexeme(1, byte);
    std::string unread = ";";
    if (std::isspace(b)) {
      kind = Token::SC;
      lexeme = ";";
      unread = "";
    } else if (std::isdigit(b)) {
      kind = Token::ICONST;
    } else if (std::isalpha(b)) {
      kind = Token::VAR;
    } else if (const char* d = std::strchr(delimiters, b); d != nullptr && b != 0) {
      kind = delimiterKinds[d - delimiters];
    } else if (byte == '"' || byte == '/') {
      lexeme += ";";
      unread = "";
    }
    for (const auto& [path, scan] : kPaths) {
      const auto [got, left] = scan(std::string(1, byte) + ";", 1);
      EXPECT_EQ(got, (Tokens{{kind, lexeme}})) << path << ", byte " << b;
      EXPECT_EQ(show(left), show(unread)) << path << ", byte " << b;
    }
  }
}

// Long inputs in which tokens, comments and errors fall across block ends of every size.
TEST(ScannerTest, SameTokensWhateverTheBlockSize) {
  const std::string body =
      "int alpha;\n  // a comment that spans chunks\nalpha = 12345 + (beta * 7) - gamma;\n"
      "print \"a string; with // inside\";\nstring s;\n\"\"\r\nword/with\"odd\x80\xff bytes\n";
  const std::string inputs[] = {
      body,
      body + "// unterminated comment at the end",
      body + "98765",
      body + "\"cut by the end",
      body + "\"cut by a line\nx",
      body + "123abc",
      body + "/",
      body + "/x",
  };
  for (const std::string& input : inputs) {
    const auto expected = kPaths[0].second(input, 200);
    EXPECT_EQ(withText(input, 200), expected) << "text " << show(input);
    for (std::size_t chunk : {1u, 2u, 3u, 5u, 7u, 16u, 64u}) {
      ChunkedBuf buf(input, chunk);
      EXPECT_EQ(withGetToken(buf, 200), expected) << "chunk " << chunk << " " << show(input);
      ChunkedBuf again(input, chunk);
      EXPECT_EQ(withScanner(again, 200), expected) << "chunk " << chunk << " " << show(input);
      EXPECT_EQ(withBlocks(input, chunk, 200), expected) << "guarded " << chunk << show(input);
      EXPECT_EQ(withBlocks(input, chunk, 200, false), expected)
          << "guarded, byte loops " << chunk << show(input);
    }
  }
}

// Offsets, lines and columns, and the error's kind, however the input arrives.
TEST(ScannerTest, PositionsAndErrorsInBlocksOfEverySize) {
  const std::string input = "a\n  bb // c\n\n\"s\" 12x";
  struct Expected {
    Kind kind;
    std::uint64_t offset, line, column;
  };
  const Expected expected[] = {{Token::VAR, 0, 1, 1},
                               {Token::VAR, 4, 2, 3},
                               {Token::SCONST, 13, 4, 1},
                               {Token::ERR, 17, 4, 5}};
  for (const std::size_t chunk :
       {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{100}, kText}) {
    std::unique_ptr<ChunkedBuf> buf;
    lexer::Scanner scanner = scannerOn(input, chunk, buf, true);
    for (const Expected& e : expected) {
      const lexer::ScannedToken t = scanner.next();
      EXPECT_EQ(t.type, e.kind) << chunkName(chunk);
      EXPECT_EQ(t.offset, e.offset) << chunkName(chunk);
      EXPECT_EQ(scanner.position().line, e.line) << chunkName(chunk) << " offset " << e.offset;
      EXPECT_EQ(scanner.position().column, e.column) << chunkName(chunk) << " offset " << e.offset;
    }
    EXPECT_EQ(scanner.position().line, 4u);
    const lexer::ScannedToken done = scanner.next();
    EXPECT_EQ(done.type, Token::DONE);
    EXPECT_EQ(done.offset, input.size());
    EXPECT_EQ(scanner.position().column, 8u);
  }
}

TEST(ScannerTest, ErrorKinds) {
  const std::pair<const char*, lexer::ScanError> cases[] = {
      {"x", lexer::ScanError::kNone},
      {"/", lexer::ScanError::kSlashAtEnd},
      {"/*", lexer::ScanError::kSlashNotComment},
      {"12a", lexer::ScanError::kBadNumber},
      {"\"ab\ncd\"", lexer::ScanError::kStringCutByLine},
      {"\"ab", lexer::ScanError::kStringCutByEnd},
      {"\x80", lexer::ScanError::kBadByte},
  };
  for (const auto& [text, why] : cases) {
    const std::string input = text;
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{100}, kText}) {
      std::unique_ptr<ChunkedBuf> buf;
      lexer::Scanner scanner = scannerOn(input, chunk, buf);
      EXPECT_EQ(scanner.next().error, why) << show(text) << " " << chunkName(chunk);
    }
  }
}

TEST(ScannerTest, ScannerLeavesTheStreamWhereGetTokenDoes) {
  const std::string input = "abc 12;\"s\" //c\nz";
  for (std::size_t chunk : {0u, 1u, 3u, 100u}) {
    ChunkedBuf buf(input, chunk);
    lexer::Scanner scanner(buf);
    EXPECT_EQ(scanner.next().lexeme, "abc");
    EXPECT_EQ(buf.sgetc(), ' ');
    EXPECT_EQ(scanner.next().lexeme, "12");
    EXPECT_EQ(buf.sgetc(), ';');
    EXPECT_EQ(scanner.next().type, Token::SC);
    EXPECT_EQ(scanner.next().lexeme, "\"s\"");
    EXPECT_EQ(buf.sgetc(), ' ');
    EXPECT_EQ(scanner.next().lexeme, "z");
    EXPECT_EQ(scanner.next().type, Token::DONE);
    EXPECT_EQ(scanner.next().type, Token::DONE);
  }
}

// Random texts of the bytes that make and break tokens, error tokens with line feeds among them.
std::vector<std::string> randomTexts(unsigned seed, int count) {
  std::mt19937 rng(seed);
  const char alphabet[] = "ab1 \n\n;\"/=+-()\r\t\x80_";
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    std::string s(rng() % 40, ' ');
    for (char& c : s)
      c = alphabet[rng() % (sizeof alphabet - 1)];
    texts.push_back(s);
  }
  return texts;
}

// Every token's line and column, in the token and from position(), are those of its offset
// in the text, however the text arrives, and whether the next token is peeked at first.
TEST(ScannerTest, PositionsAgreeWithTheText) {
  std::vector<std::string> inputs = randomTexts(5, 2000);
  for (const Case& c : kCases)
    inputs.push_back(c.input);
  for (const std::string& input : inputs) {
    for (const std::size_t chunk :
         {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{100}, kText}) {
      for (const bool peekFirst : {false, true}) {
        std::unique_ptr<ChunkedBuf> buf;
        lexer::Scanner scanner = scannerOn(input, chunk, buf, true);
        for (int n = 0; n < 100; ++n) {
          if (peekFirst) scanner.peek();
          const lexer::ScannedToken t = scanner.next();
          const std::string before = input.substr(0, t.offset);
          const std::size_t lastLf = before.rfind('\n');
          const lexer::Position at{
              1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n')),
              t.offset - (lastLf == std::string::npos ? 0 : lastLf + 1) + 1};
          const std::string where =
              show(input) + " " + chunkName(chunk) + " offset " + std::to_string(t.offset);
          ASSERT_EQ(t.position.line, at.line) << where;
          ASSERT_EQ(t.position.column, at.column) << where;
          ASSERT_EQ(scanner.position().line, at.line) << where;
          ASSERT_EQ(scanner.position().column, at.column) << where;
          if (t.type == Token::DONE) break;
        }
      }
    }
  }
  std::stringbuf buf("\"oops\nint x;");
  lexer::Scanner scanner(buf, true);
  EXPECT_EQ(scanner.next().error, lexer::ScanError::kStringCutByLine);
  const lexer::ScannedToken intkw = scanner.next();
  EXPECT_EQ(intkw.position.line, 2u);
  EXPECT_EQ(intkw.position.column, 1u);
}

// With one token of lookahead, the current token and the peeked one both keep their lexemes
// until the next call of next(), and the tokens are those of next() alone: on every path,
// with tokens far longer than any get area.
TEST(ScannerTest, PeekKeepsBothTokens) {
  std::vector<std::string> inputs = randomTexts(6, 300);
  for (const Case& c : kCases)
    inputs.push_back(c.input);
  inputs.push_back("+ " + std::string(100000, 'a') + " - \"" + std::string(100000, 's') + "\"" +
                   std::string(100000, '7') + " /");
  for (const std::string& input : inputs) {
    for (const std::size_t chunk :
         {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{100}, kText}) {
      ChunkedBuf plain(input, chunk == kText ? 0 : chunk);
      const Tokens expected = withScanner(plain, 200).first;
      std::unique_ptr<ChunkedBuf> buf;
      lexer::Scanner scanner = scannerOn(input, chunk, buf);
      Tokens got;
      lexer::ScannedToken cur = scanner.next();
      while (got.size() < 200) {
        const std::string text(cur.lexeme);
        const lexer::ScannedToken ahead = scanner.peek();
        const std::string aheadText(ahead.lexeme);
        EXPECT_EQ(scanner.peek().lexeme, aheadText);
        EXPECT_EQ(cur.lexeme, text) << "the current token changed under a peek";
        got.emplace_back(cur.type, std::string(cur.lexeme));
        if (cur.type == Token::DONE) break;
        cur = scanner.next();
        EXPECT_EQ(cur.type, ahead.type);
        EXPECT_EQ(cur.lexeme, aheadText);
      }
      EXPECT_EQ(
          got, Tokens(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(got.size())))
          << show(input.substr(0, 80)) << " " << chunkName(chunk);
    }
  }
}

TEST(ScannerTest, MovedFromGivesDone) {
  std::stringbuf buf("a b c");
  lexer::Scanner scanner(buf, true);
  EXPECT_EQ(scanner.next().lexeme, "a");
  lexer::Scanner other = std::move(scanner);
  // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_EQ(scanner.next().type, Token::DONE);
  EXPECT_EQ(scanner.peek().type, Token::DONE);
  EXPECT_EQ(scanner.position().line, 0u);
  EXPECT_EQ(scanner.begin(), scanner.end());
  // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_EQ(other.next().lexeme, "b");
  std::stringbuf second("z");
  lexer::Scanner assigned(second);
  assigned = std::move(other);
  EXPECT_EQ(assigned.next().lexeme, "c");
}

TEST(ScannerTest, StartsWhereItIsTold) {
  const std::string text = "first line\nsecond\n  x 1\n";
  std::stringbuf buf(text);
  std::istream in(&buf);
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  lexer::ScanOptions options;
  options.trackLines = true;
  options.offset = 18;
  options.line = 3;
  lexer::Scanner scanner(buf, options);
  const lexer::ScannedToken x = scanner.next();
  EXPECT_EQ(x.offset, 20u);
  EXPECT_EQ(x.position.line, 3u);
  EXPECT_EQ(x.position.column, 3u);
  // In the middle of a line: columns count on from the one given.
  std::stringbuf mid("ab\ncd");
  options.offset = 100;
  options.line = 7;
  options.column = 30;
  lexer::Scanner fromMid(mid, options);
  EXPECT_EQ(fromMid.next().position.column, 30u);
  const lexer::ScannedToken cd = fromMid.next();
  EXPECT_EQ(cd.offset, 103u);
  EXPECT_EQ(cd.position.line, 8u);
  EXPECT_EQ(cd.position.column, 1u);
}

// A buffer that throws on its second read, then would give more: the exception leaves the
// scanner, which has failed from then on. It makes no token of what it read before the throw
// and reads no more.
TEST(ScannerTest, FailedForGoodAfterTheBufferThrows) {
  class FailsOnce : public std::streambuf {
   public:
    explicit FailsOnce(bool outOfMemory) : outOfMemory_(outOfMemory) {}
    int reads = 0;

   protected:
    int_type underflow() override {
      ++reads;
      if (reads == 2) {
        if (outOfMemory_) throw std::bad_alloc();
        throw std::runtime_error("device gone");
      }
      if (reads > 3) return traits_type::eof();
      text_ = reads == 1 ? "x\nab" : "c x\n ef";
      setg(text_.data(), text_.data(), text_.data() + text_.size());
      return traits_type::to_int_type(text_[0]);
    }

   private:
    bool outOfMemory_;
    std::string text_;
  };
  for (const bool outOfMemory : {false, true}) {
    for (const bool peek : {false, true}) {
      FailsOnce buf(outOfMemory);
      lexer::Scanner scanner(buf, true);
      EXPECT_EQ(scanner.next().lexeme, "x");
      EXPECT_FALSE(scanner.failed());
      if (outOfMemory) {
        EXPECT_THROW(peek ? scanner.peek() : scanner.next(), std::bad_alloc);
      } else {
        EXPECT_THROW(peek ? scanner.peek() : scanner.next(), std::runtime_error);
      }
      EXPECT_TRUE(scanner.failed());
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(scanner.peek().type, Token::DONE);
        const lexer::ScannedToken t = scanner.next();
        EXPECT_EQ(t.type, Token::DONE) << "made a token of " << t.lexeme;
        EXPECT_TRUE(t.lexeme.empty());
      }
      EXPECT_EQ(buf.reads, 2);
      EXPECT_EQ(scanner.begin(), scanner.end());
      lexer::Scanner moved = std::move(scanner);
      EXPECT_TRUE(moved.failed());
      EXPECT_EQ(moved.next().type, Token::DONE);
    }
  }
}

// getToken turns the same exception into badbit, and the stream stays failed.
TEST(ScannerTest, GetTokenSetsBadbitWhenTheBufferThrows) {
  class FailsOnce : public std::streambuf {
   protected:
    int_type underflow() override {
      ++reads_;
      if (reads_ == 2) throw std::runtime_error("device gone");
      if (reads_ > 2) return traits_type::eof();
      setg(text_, text_, text_ + 2);
      return traits_type::to_int_type(text_[0]);
    }

   private:
    int reads_ = 0;
    char text_[2] = {'a', 'b'};
  };
  FailsOnce buf;
  std::istream in(&buf);
  EXPECT_EQ(getToken(in).getType(), Token::DONE);
  EXPECT_TRUE(in.bad());
  EXPECT_EQ(getToken(in).getType(), Token::DONE);
}

// Over a text, lexemes are views into it, so they outlive the scanner and stay valid however
// many tokens are kept; the scanner reads nothing past the text's end, even where the bytes
// after it would continue a token.
TEST(ScannerTest, TextLexemesLieInTheText) {
  for (const Case& c : kCases) {
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}}) {
      if (cut > c.input.size()) continue;
      const std::string buffer = c.input + "xyz\"12";
      const std::string_view text(buffer.data(), c.input.size() - cut);
      const auto expected = kPaths[0].second(std::string(text), 200).first;
      std::vector<lexer::ScannedToken> kept;
      {
        lexer::Scanner scanner(text);
        for (lexer::ScannedToken t = scanner.next();; t = scanner.next()) {
          kept.push_back(t);
          if (t.type == Token::DONE) break;
        }
      }
      Tokens got;
      for (const lexer::ScannedToken& t : kept) {
        got.emplace_back(t.type, std::string(t.lexeme));
        if (t.type == Token::DONE) continue;
        EXPECT_GE(t.lexeme.data(), text.data()) << show(c.input);
        EXPECT_LE(t.lexeme.data() + t.lexeme.size(), text.data() + text.size()) << show(c.input);
        EXPECT_EQ(t.lexeme.data(), text.data() + t.offset) << show(c.input);
      }
      EXPECT_EQ(
          got, Tokens(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(got.size())))
          << show(std::string(text));
      EXPECT_EQ(got.back().first, Token::DONE);
    }
  }
}

struct Placed {
  Kind kind;
  std::string lexeme;
  std::uint64_t offset, line, column;
  bool operator==(const Placed& o) const {
    return kind == o.kind && lexeme == o.lexeme && offset == o.offset && line == o.line &&
           column == o.column;
  }
};

std::vector<Placed> placedTokens(lexer::Scanner& scanner) {
  std::vector<Placed> got;
  for (;;) {
    const lexer::ScannedToken t = scanner.next();
    got.push_back({t.type, std::string(t.lexeme), t.offset, t.position.line, t.position.column});
    if (t.type == Token::DONE) return got;
  }
}

// A long text at every alignment against the chunks of the vector scan, cut at every place
// against its last chunks: tokens, offsets and positions are the stream scanner's, with the
// vector scan and with the byte loops, with runs, strings and comments across the windows
// that the text is classified in and across its first and last chunks.
TEST(ScannerTest, LongTextsAtEveryAlignment) {
  std::string body;
  while (body.size() < (std::size_t{130} << 10)) {
    body += "int alpha;\n  // a comment\nalpha = 12345 + (beta * 7) - gamma;\n";
    body += "print \"a string; with // inside\";\n\"\"\r\nword/with\"odd\x80\xff x\n";
    body += std::string(body.size() % 700, body.size() % 3 == 0 ? 'w' : ' ') + ";\n";
  }
  body += "\"" + std::string(70000, 's') + "\"" + std::string(70000, 'x');
  std::string buffer(body.size() + 200, ';');
  for (const std::size_t shift : {0u, 1u, 31u, 63u, 64u}) {
    std::copy(body.begin(), body.end(), buffer.begin() + static_cast<std::ptrdiff_t>(shift));
    for (const std::size_t cut : {0u, 1u, 7u, 63u, 64u, 65u, 127u, 128u, 70001u, 140001u}) {
      const std::string_view text(buffer.data() + shift, body.size() - cut);
      std::stringbuf plain{std::string(text)};
      lexer::Scanner stream(plain, true);
      const std::vector<Placed> expected = placedTokens(stream);
      for (const bool vector : {true, false}) {
        const VectorScan scan(vector);
        lexer::ScanOptions options;
        options.trackLines = true;
        lexer::Scanner scanner(text, options);
        EXPECT_TRUE(placedTokens(scanner) == expected)
            << "shift " << shift << " cut " << cut << (vector ? "" : ", byte loops");
      }
    }
  }
}

// What a text scanner may be made from: text that lives on, never a temporary string.
static_assert(std::is_constructible_v<lexer::Scanner, std::string_view>);
static_assert(std::is_constructible_v<lexer::Scanner, std::string&>);
static_assert(std::is_constructible_v<lexer::Scanner, const std::string&>);
static_assert(std::is_constructible_v<lexer::Scanner, const char (&)[4]>);
static_assert(std::is_constructible_v<lexer::Scanner, const char*, const lexer::ScanOptions&>);
static_assert(!std::is_constructible_v<lexer::Scanner, std::string>);
static_assert(!std::is_constructible_v<lexer::Scanner, const std::string>);
static_assert(!std::is_constructible_v<lexer::Scanner, std::string, const lexer::ScanOptions&>);
static_assert(!std::is_convertible_v<std::string_view, lexer::Scanner>);

TEST(ScannerTest, TextStartsWhereItIsTold) {
  lexer::ScanOptions options;
  options.trackLines = true;
  options.offset = 100;
  options.line = 7;
  options.column = 30;
  const std::string text = "ab\ncd";
  lexer::Scanner scanner(text, options);
  const lexer::ScannedToken ab = scanner.next();
  EXPECT_EQ(ab.offset, 100u);
  EXPECT_EQ(ab.position.column, 30u);
  const lexer::ScannedToken cd = scanner.next();
  EXPECT_EQ(cd.offset, 103u);
  EXPECT_EQ(cd.position.line, 8u);
  EXPECT_EQ(cd.position.column, 1u);
  EXPECT_EQ(cd.lexeme.data(), text.data() + 3);
  EXPECT_EQ(lexer::Scanner(std::string_view()).next().type, Token::DONE);
}

TEST(ScannerTest, IterationGivesEveryTokenBeforeDone) {
  for (const Case& c : kCases) {
    std::stringbuf plain(c.input);
    Tokens expected;
    for (const auto& t : withScanner(plain, 200).first) {
      if (t.first == Token::DONE) break;
      expected.push_back(t);
    }
    std::stringbuf buf(c.input);
    lexer::Scanner scanner(buf);
    Tokens got;
    for (const lexer::ScannedToken& t : scanner)
      got.emplace_back(t.type, std::string(t.lexeme));
    EXPECT_EQ(got, expected) << show(c.input);
  }
}

// end() is a default-constructed iterator of the scanner's own type, so what takes an iterator
// pair takes a scanner's; over a text the tokens kept so stay intact.
TEST(ScannerTest, IteratorPairs) {
  const std::string text = "int n; n = 12 + \"s\"; 7x m";
  std::stringbuf plain(text);
  Tokens expected = withScanner(plain, 12).first;
  ASSERT_EQ(expected.back().first, Token::DONE);
  expected.pop_back();

  lexer::Scanner scanner(text);
  static_assert(std::is_same_v<decltype(scanner.begin()), decltype(scanner.end())>);
  static_assert(std::is_same_v<std::iterator_traits<lexer::Scanner::Iterator>::iterator_category,
                               std::input_iterator_tag>);
  const std::vector<lexer::ScannedToken> kept(scanner.begin(), scanner.end());
  Tokens got;
  for (const lexer::ScannedToken& t : kept)
    got.emplace_back(t.type, std::string(t.lexeme));
  EXPECT_EQ(got, expected);

  lexer::Scanner counted(text);
  EXPECT_EQ(std::count_if(counted.begin(), counted.end(),
                          [](const lexer::ScannedToken& t) { return t.type == Token::VAR; }),
            3);

  lexer::Scanner stepped(text);
  lexer::Scanner::Iterator it = stepped.begin();
  EXPECT_EQ((*it++).lexeme, "int");
  EXPECT_EQ(it->lexeme, "n");
  const lexer::Scanner::Iterator before = it++;
  EXPECT_EQ(before->lexeme, "n");
  EXPECT_EQ(it->lexeme, ";");
  EXPECT_NE(it, stepped.end());
  EXPECT_EQ(it, it);
  std::size_t left = 0;
  for (; it != stepped.end(); ++it)
    ++left;
  EXPECT_EQ(left, expected.size() - 2);
  EXPECT_EQ(it, lexer::Scanner::Iterator());
  lexer::Scanner one(text);
  lexer::Scanner other(text);
  EXPECT_NE(one.begin(), other.begin()) << "iterators of two scanners";
}

// Runs of every class that end at every place in a chunk of the vector scan and past it,
// after a start at every place in one: the tokens are getToken's, with the vector scan and
// with the byte loops, in one block, in blocks that end inside runs, in stretches of one chunk
// and more, and with a cursor for each token.
TEST(ScannerTest, RunsEndAtEveryPlaceOfAChunk) {
  std::vector<std::string> bodies;
  for (const std::size_t n : {0u, 1u, 2u, 30u, 62u, 63u, 64u, 65u, 66u, 127u, 128u, 129u}) {
    bodies.push_back("x" + std::string(n, 'y'));
    bodies.push_back(std::string(n + 1, '7'));
    bodies.push_back("\"" + std::string(n, 's') + "\"");
    bodies.push_back("\"" + std::string(n, 's') + "\n");
    bodies.push_back("\"" + std::string(n, 's'));
    bodies.push_back(std::string(n + 1, '7') + "x");
    bodies.push_back("x" + std::string(n, '/') + "\t\r\n+");
  }
  for (const std::string& body : bodies) {
    for (std::size_t start = 0; start <= lexer::kChunk + 1; ++start) {
      std::string input(start, ' ');
      input.append(body).append(" ;").append(body);
      const auto expected = kPaths[0].second(input, 8);
      for (const bool vector : {true, false}) {
        for (const std::size_t block : {0u, 5u, 64u, 65u}) {
          EXPECT_EQ(withBlocks(input, block, 8, vector), expected)
              << show(input) << " blocks of " << block << (vector ? "" : ", byte loops");
          EXPECT_EQ(withBlocks(input, block, 8, vector, 1), expected)
              << show(input) << " blocks of " << block << ", a first stretch of one chunk";
        }
        const VectorScan scan(vector);
        EXPECT_EQ(withCursorEach(input, 0, 8), expected) << show(input);
      }
    }
  }
}

// The masks of the vector scan give, for every byte and every run class, the predicate's
// answer, and a stop at the window's end; and only the chunks asked for are written.
TEST(ScannerTest, ClassifiedChunksAgreeWithThePredicates) {
  if (!lexer::vectorScanSupported()) GTEST_SKIP() << "no vector scan on this processor";
  constexpr std::size_t kChunks = 12;
  alignas(lexer::kChunk) char text[kChunks * lexer::kChunk];
  std::mt19937 rng(3);
  for (std::size_t i = 0; i < sizeof text; ++i)
    text[i] = static_cast<char>(i < 256 ? i : rng() % 256);
  const std::function<bool(unsigned char)> inRun[lexer::kRunClasses] = {
      lexer::IsSpace{}, lexer::IsDigit{}, lexer::InWord{}, lexer::InString{}};
  for (const std::size_t from : {0u, 1u, 3u}) {
    for (const std::size_t end : {from * 64, from * 64 + 1, from * 64 + 63, std::size_t{255},
                                  std::size_t{256}, std::size_t{700}, sizeof text - 1}) {
      std::vector<lexer::ChunkStops> stops(kChunks, lexer::ChunkStops{{7, 7, 7, 7}});
      const std::size_t to = end / lexer::kChunk + 1;
      lexer::classifyChunks(text, from, to, from * lexer::kChunk, end, stops.data());
      for (std::size_t c = 0; c < kChunks; ++c) {
        for (std::size_t k = 0; k < lexer::kRunClasses; ++k) {
          const std::uint64_t got = stops[c].stop[k];
          if (c < from || c >= to) {
            EXPECT_EQ(got, 7u) << "chunk " << c << " written";
            continue;
          }
          for (std::size_t bit = 0; bit < lexer::kChunk; ++bit) {
            const std::size_t i = c * lexer::kChunk + bit;
            if (i > end) break;
            const bool stop = i == end || !inRun[k](static_cast<unsigned char>(text[i]));
            EXPECT_EQ((got >> bit) & 1, stop ? 1u : 0u)
                << "class " << k << " byte " << i << " (" << static_cast<int>(text[i]) << ")";
          }
        }
      }
    }
  }
}

// Which bytes of a window [begin, end) of `text` lie in a comment line that the masks of the
// space class pass, read byte by byte from the contract of classifyChunks().
std::vector<bool> commentLineBytes(const char* text, std::size_t begin, std::size_t end) {
  std::vector<bool> in(end + 1, false);
  for (std::size_t feed = begin; feed < end; ++feed) {
    if (text[feed] != '\n') continue;
    std::size_t first = feed + 1;
    while (first < end && text[first] != '\n' &&
           lexer::IsSpace{}(static_cast<unsigned char>(text[first])))
      ++first;
    if (end - first < 2 || text[first] != '/' || text[first + 1] != '/') continue;
    std::size_t last = first;
    while (last < end && text[last] != '\n')
      ++last;
    if (last == end) continue;
    for (std::size_t i = first; i <= last; ++i)
      in[i] = true;
  }
  return in;
}

// The masks of the space class pass every comment line that lies whole in the window, wherever
// its line starts, its slashes and its line feed fall among the chunks, and nothing else.
TEST(ScannerTest, ClassifiedChunksPassCommentLines) {
  if (!lexer::vectorScanSupported()) GTEST_SKIP() << "no vector scan on this processor";
  constexpr std::size_t kChunks = 10;
  alignas(lexer::kChunk) char text[kChunks * lexer::kChunk];
  // Classifies the window [begin, end) of `lines`, the chunks from `from` on, and checks the
  // space class byte by byte.
  const auto check = [&text](const std::string& lines, std::size_t from, std::size_t begin,
                             std::size_t end) {
    std::memset(text, 'x', sizeof text);
    std::copy_n(lines.begin(), std::min(lines.size(), sizeof text), text);
    const std::size_t to = end / lexer::kChunk + 1;
    std::vector<lexer::ChunkStops> stops(kChunks + 1);
    lexer::classifyChunks(text, from, to, begin, end, stops.data());
    const std::vector<bool> comment = commentLineBytes(text, begin, end);
    for (std::size_t i = from * lexer::kChunk; i <= end && i < sizeof text; ++i) {
      const std::uint64_t got =
          stops[i / lexer::kChunk].stop[lexer::kSpaceRun] >> (i % lexer::kChunk) & 1;
      const bool stop =
          i == end || (!lexer::IsSpace{}(static_cast<unsigned char>(text[i])) && !comment[i]);
      if (got != (stop ? 1u : 0u)) {
        ADD_FAILURE() << "byte " << i << " of window [" << begin << ", " << end
                      << "): " << show(std::string(text + begin, text + end));
        return false;
      }
    }
    return true;
  };
  // Chunks with no comment in them before the first comment line: its line starts after blanks
  // that run from a line feed across whole chunks, or after a line feed at a chunk's end.
  const std::string blanks(150, ' ');
  const struct {
    std::string lines;
    std::size_t from, begin;
  } fixed[] = {
      {"x\n" + blanks + "// c\nx", 0, 0},
      {"x\n\t" + blanks + "\r// c\nx", 0, 1},
      {"x" + blanks + "// not a line's first token\nx", 0, 0},
      {std::string(63, 'x') + "\n" + std::string(64, 'y') + "\n// c\nx", 0, 0},
      {std::string(127, 'x') + "\n// c\nx", 1, 70},
      {std::string(200, 'x') + "\n  " + blanks + "// c\n", 1, 64},
      {std::string(64, 'x') + std::string(20, ' ') + "\n" + std::string(60, ' ') + "// c\n", 0, 0},
      {"xxxxx\n" + std::string(58, ' ') + "// c\nx", 0, 10},
  };
  for (const auto& f : fixed)
    EXPECT_TRUE(check(f.lines, f.from, f.begin, sizeof text - 1));
  const char* const pieces[] = {
      "\n//", "\n  // c \"c\" /", "\n\t//x", "\n", " ", "/", "x", "\"s", "//", "\n/ /", "\r\v\f"};
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::string lines;
    while (lines.size() < sizeof text) {
      lines += pieces[rng() % std::size(pieces)];
      if (rng() % 3 == 0) lines += std::string(rng() % 90, 'c');
      // Blanks that fill a chunk, so that a line's start carries across it.
      if (rng() % 16 == 0) lines += std::string(64 + rng() % 80, ' ');
    }
    const std::size_t from = rng() % 3;
    const std::size_t begin = from * lexer::kChunk + rng() % lexer::kChunk;
    const std::size_t end = begin + rng() % (sizeof text - begin);
    ASSERT_TRUE(check(lines, from, begin, end)) << "round " << round;
  }
}

// What skipCommentLines() gives, read byte by byte from its contract.
const char* commentLinesEnd(const char* p, const char* end) {
  const char* lineStart = p;
  for (const char* q = p;;) {
    while (q != end && lexer::IsSpace{}(static_cast<unsigned char>(*q))) {
      if (*q++ == '\n') lineStart = q;
    }
    if (q == end) return lineStart;
    if (end - q < 2 || q[0] != '/' || q[1] != '/') return q;
    while (q != end && *q != '\n')
      ++q;
    if (q == end) return lineStart;
  }
}

// Lines of blanks, comments and tokens in every mix, with their line feeds and first tokens at
// every place of a chunk: the comment lines are passed exactly to the first line whose first
// token is not a comment, or to the start of the last line before the end, which may be
// anywhere.
TEST(ScannerTest, CommentLinesArePassedToTheFirstOtherToken) {
  if (!lexer::vectorScanSupported()) GTEST_SKIP() << "no vector scan on this processor";
  constexpr std::size_t kSize = 24 * lexer::kChunk;
  alignas(lexer::kChunk) char text[kSize + lexer::kChunk] = {};
  const char* const pieces[] = {"//", "// c \"c\" /", "  //", "\t//x", "\n", "\n", "\n",
                                " ",  "\r\v\f",       "/",    "/x",    "x",  "7",  "\"s"};
  std::mt19937 rng(5);
  for (int round = 0; round < 400; ++round) {
    std::string lines;
    while (lines.size() < kSize) {
      const char* piece = pieces[rng() % std::size(pieces)];
      // Mostly comment lines, so that long runs of them are passed; in half of the rounds none
      // indented, so that whole chunks hold nothing else.
      if (rng() % 4 != 0) piece = round % 2 == 0 || rng() % 2 ? "\n//" : "\n  // a comment line";
      lines += piece;
      if (rng() % 8 == 0) lines += std::string(rng() % 70, 'c');
      // Blanks that fill a chunk, so that a line's start carries across it.
      if (rng() % 16 == 0) lines += std::string(64 + rng() % 80, ' ');
    }
    std::memcpy(text, lines.data(), kSize);
    std::vector<std::size_t> starts = {0};
    for (std::size_t i = 0; i < kSize; ++i) {
      if (text[i] == '\n') starts.push_back(i + 1);
    }
    for (int k = 0; k < 20; ++k) {
      const std::size_t from = starts[rng() % starts.size()];
      const std::size_t end = from + rng() % (kSize - from + 1);
      const char* const got = lexer::skipCommentLines(text + from, text + end);
      const char* const expected = commentLinesEnd(text + from, text + end);
      EXPECT_EQ(got - text, expected - text)
          << "from " << from << " to " << end << ": " << show(std::string(text + from, text + end));
    }
  }
}

TEST(ScannerTest, EveryErrorIsDescribed) {
  EXPECT_EQ(lexer::describe(lexer::ScanError::kNone), "");
  std::vector<std::string_view> texts;
  for (const auto e : {lexer::ScanError::kSlashAtEnd, lexer::ScanError::kSlashNotComment,
                       lexer::ScanError::kBadNumber, lexer::ScanError::kStringCutByLine,
                       lexer::ScanError::kStringCutByEnd, lexer::ScanError::kBadByte}) {
    EXPECT_FALSE(lexer::describe(e).empty());
    texts.push_back(lexer::describe(e));
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
}

// A buffer reserved at a size holds that much without moving, and takes no more: the
// listings held on every core are reserved at their share of a fixed budget.
TEST(BytesTest, AReserveTakesWhatItIsAsked) {
  for (const std::size_t n : {std::size_t{100}, std::size_t{3} << 20, std::size_t{4} << 20}) {
    lexer::Bytes b;
    b.append("ab");
    b.reserve(n);
    EXPECT_EQ(b.capacity(), n);
    const char* const at = b.view().data();
    b.append(std::string(n - 2, 'x'));
    EXPECT_EQ(b.view().data(), at);
    EXPECT_EQ(b.size(), n);
  }
}

}  // namespace

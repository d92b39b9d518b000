#include "app/summary.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "token/kinds.h"

namespace {

// Unformatted writes: the summaries can run to millions of lines.
void write(std::ostream& out, std::string_view s) {
  out.rdbuf()->sputn(s.data(), static_cast<std::streamsize>(s.size()));
}

void write(std::ostream& out, std::int64_t n) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, n);
  write(out, std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

std::uint64_t prefixOf(std::string_view s) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, s.data(), s.size() < 8 ? s.size() : 8);
  std::uint64_t v = 0;
  for (const unsigned char b : bytes)
    v = (v << 8) | b;
  return v;
}

}  // namespace

void printTokenCounts(const TokenCounts& tokenTypesFrequency, std::ostream& out) {
  if (std::all_of(tokenTypesFrequency.begin(), tokenTypesFrequency.end(),
                  [](std::int64_t n) { return n == 0; })) {
    return;
  }
  write(out, "Token counts:\n");
  for (std::size_t kind = 0; kind < lexer::kCounted; ++kind) {
    const std::int64_t n = tokenTypesFrequency[kind];
    if (n == 0) continue;
    write(out, tokenName(static_cast<Token::TokenType>(kind)));
    write(out, ":");
    write(out, n);
    write(out, "\n");
  }
}

std::vector<Repeated> repeatedLexemes(const LexemeTally& lexemesFrequency) {
  std::vector<Repeated> repeated;
  lexemesFrequency.forEach([&repeated](std::string_view lexeme, std::int64_t n) {
    if (n > 1) repeated.push_back({prefixOf(lexeme), lexeme, n});
  });
  std::sort(repeated.begin(), repeated.end());
  return repeated;
}

void printRepeatedLexemes(const LexemeTally& lexemesFrequency, std::ostream& out) {
  printRepeatedLexemes(repeatedLexemes(lexemesFrequency), out);
}

void printSummaries(const TokenCounts& tokenTypesFrequency, const LexemeTally& lexemesFrequency,
                    std::streambuf& out) {
  const std::vector<Repeated> repeated = repeatedLexemes(lexemesFrequency);
  std::ostream stream(&out);
  printTokenCounts(tokenTypesFrequency, stream);
  printRepeatedLexemes(repeated, stream);
}

void printRepeatedLexemes(const std::vector<Repeated>& repeated, std::ostream& out) {
  if (repeated.empty()) return;
  write(out, "Lexemes that appear more than once:\n");
  char tail[48] = " (";
  for (const Repeated& r : repeated) {
    write(out, r.lexeme);
    char* end = std::to_chars(tail + 2, tail + 26, r.count).ptr;
    std::memcpy(end, " times)\n", 8);
    write(out, std::string_view(tail, static_cast<std::size_t>(end + 8 - tail)));
  }
}

#include "app/summary.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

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

struct Repeated {
  std::uint64_t prefix;  // the first eight bytes, big-endian, zero-padded: orders as they do
  std::string_view lexeme;
  std::int64_t count;

  bool operator<(const Repeated& other) const {
    if (prefix != other.prefix) return prefix < other.prefix;
    return lexeme < other.lexeme;  // string_view compares bytes as unsigned char
  }
};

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
  for (int kind = 0; kind < Token::kCountable; ++kind) {
    const std::int64_t n = tokenTypesFrequency[static_cast<std::size_t>(kind)];
    if (n == 0) continue;
    write(out, tokenName(static_cast<Token::TokenType>(kind)));
    write(out, ":");
    write(out, n);
    write(out, "\n");
  }
}

void printRepeatedLexemes(const LexemeTally& lexemesFrequency, std::ostream& out) {
  std::vector<Repeated> repeated;
  lexemesFrequency.forEach([&repeated](std::string_view lexeme, std::int64_t n) {
    if (n > 1) repeated.push_back({prefixOf(lexeme), lexeme, n});
  });
  if (repeated.empty()) return;
  std::sort(repeated.begin(), repeated.end());
  write(out, "Lexemes that appear more than once:\n");
  char tail[48] = " (";
  for (const Repeated& r : repeated) {
    write(out, r.lexeme);
    char* end = std::to_chars(tail + 2, tail + 26, r.count).ptr;
    std::memcpy(end, " times)\n", 8);
    write(out, std::string_view(tail, static_cast<std::size_t>(end + 8 - tail)));
  }
}

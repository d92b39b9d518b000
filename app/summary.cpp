#include "app/summary.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

void printTokenCounts(const TokenCounts& tokenTypesFrequency, std::ostream& out) {
  if (std::all_of(tokenTypesFrequency.begin(), tokenTypesFrequency.end(),
                  [](std::int64_t n) { return n == 0; })) {
    return;
  }
  out << "Token counts:\n";
  for (int kind = 0; kind < Token::kCountable; ++kind) {
    const std::int64_t n = tokenTypesFrequency[static_cast<std::size_t>(kind)];
    if (n != 0) out << tokenName(static_cast<Token::TokenType>(kind)) << ':' << n << '\n';
  }
}

void printRepeatedLexemes(const LexemeTally& lexemesFrequency, std::ostream& out) {
  std::vector<std::pair<std::string_view, std::int64_t>> repeated;
  lexemesFrequency.forEach([&repeated](std::string_view lexeme, std::int64_t n) {
    if (n > 1) repeated.emplace_back(lexeme, n);
  });
  if (repeated.empty()) return;
  // string_view compares bytes as unsigned char, and a prefix first.
  std::sort(repeated.begin(), repeated.end());
  out << "Lexemes that appear more than once:\n";
  for (const auto& [lexeme, n] : repeated)
    out << lexeme << " (" << n << " times)\n";
}

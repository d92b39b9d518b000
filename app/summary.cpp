#include "app/summary.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "app/threads.h"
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

void write(std::string& out, std::string_view s) {
  out += s;
}

template <typename Out>
void writeRepeated(Out& out, const Repeated& r) {
  write(out, r.lexeme);
  char tail[48] = " (";
  char* end = std::to_chars(tail + 2, tail + 26, r.count).ptr;
  std::memcpy(end, " times)\n", 8);
  write(out, std::string_view(tail, static_cast<std::size_t>(end + 8 - tail)));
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

void printSummaries(const TokenCounts& tokenTypesFrequency,
                    const std::vector<std::vector<Repeated>>& repeated, std::streambuf& out,
                    unsigned threads) {
  std::size_t total = 0;
  for (const std::vector<Repeated>& part : repeated)
    total += part.size();
  // The lines are cut at splitters drawn from a sample, and each piece is gathered, sorted
  // and formatted on a thread of its own: sorting a piece beats merging its many short runs
  // through a heap. Few lines make one piece.
  constexpr std::size_t kPerPiece = 1 << 12;
  const std::size_t pieces =
      std::max<std::size_t>(1, std::min<std::size_t>(std::size_t{threads} * 2, total / kPerPiece));
  // Each part is sorted, and a random share of the whole: samples spread evenly over a part,
  // at a place within the spacing that differs from part to part, are spread evenly over the
  // values of the whole.
  std::vector<Repeated> sample;
  for (std::size_t p = 0; pieces > 1 && p < repeated.size(); ++p) {
    const std::vector<Repeated>& part = repeated[p];
    const std::size_t k = std::min<std::size_t>(part.size(), 1 + part.size() * pieces * 16 / total);
    const std::size_t shift = (p * 0x9e3779b97f4a7c15ull) >> 54;  // 0 to 1023
    for (std::size_t j = 0; j < k; ++j)
      sample.push_back(part[(j * 1024 + shift) * part.size() / (k * 1024)]);
  }
  std::sort(sample.begin(), sample.end());
  std::vector<Repeated> splitters;
  for (std::size_t q = 1; q < pieces; ++q)
    splitters.push_back(sample[q * sample.size() / pieces]);
  std::vector<std::string> text(pieces);
  std::atomic<std::size_t> nextPiece{0};
  std::atomic<bool> failed{false};
  auto format = [&] {
    try {
      for (std::size_t q; (q = nextPiece++) < pieces;) {
        std::vector<Repeated> lines;
        for (const std::vector<Repeated>& part : repeated) {
          const Repeated* first = part.data();
          const Repeated* last = part.data() + part.size();
          lines.insert(lines.end(),
                       q == 0 ? first : std::lower_bound(first, last, splitters[q - 1]),
                       q + 1 == pieces ? last : std::lower_bound(first, last, splitters[q]));
        }
        std::sort(lines.begin(), lines.end());
        for (const Repeated& line : lines)
          writeRepeated(text[q], line);
      }
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  };
  {
    Threads helpers;
    helpers.reserve(threads);
    for (std::size_t i = 1; i < threads && i < pieces && helpers.start(format); ++i) {
    }
    format();
  }
  if (failed) throw std::bad_alloc();
  // Every line is made before the first is written, as the promise of printSummaries goes.
  std::ostream stream(&out);
  printTokenCounts(tokenTypesFrequency, stream);
  if (total == 0) return;
  write(stream, "Lexemes that appear more than once:\n");
  for (const std::string& piece : text)
    write(stream, piece);
}

void printRepeatedLexemes(const std::vector<Repeated>& repeated, std::ostream& out) {
  if (repeated.empty()) return;
  write(out, "Lexemes that appear more than once:\n");
  for (const Repeated& r : repeated)
    writeRepeated(out, r);
}

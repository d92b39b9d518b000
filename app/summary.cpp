#include "app/summary.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "app/pool.h"
#include "token/kinds.h"

namespace {

std::uint64_t prefixOf(std::string_view s) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, s.data(), s.size() < 8 ? s.size() : 8);
  std::uint64_t v = 0;
  for (const unsigned char b : bytes)
    v = (v << 8) | b;
  return v;
}

std::size_t digits(std::int64_t n) {
  std::size_t d = 1;
  for (; n >= 10; n /= 10)
    ++d;
  return d;
}

// The bytes of r's line.
std::size_t lineSize(const Repeated& r) {
  return r.lexeme.size() + digits(r.count) + std::string_view(" ( times)\n").size();
}

void writeLine(OutBuf& out, const Repeated& r) {
  out.put(r.lexeme);
  char tail[48] = " (";
  char* end = std::to_chars(tail + 2, tail + 26, r.count).ptr;
  std::memcpy(end, " times)\n", 8);
  out.put(std::string_view(tail, static_cast<std::size_t>(end + 8 - tail)));
}

// The repeated lexemes cut into pieces in order: piece q holds, from every part, those from
// the splitter before it (included) to the splitter after it (excluded).
class Pieces {
 public:
  Pieces(const std::vector<std::vector<Repeated>>& parts, std::size_t total, std::size_t pieces)
      : parts_(parts) {
    // Each part is sorted, and a random share of the whole: samples spread evenly over a
    // part, at a place within the spacing that differs from part to part, are spread evenly
    // over the values of the whole.
    std::vector<Repeated> sample;
    for (std::size_t p = 0; pieces > 1 && p < parts.size(); ++p) {
      const std::vector<Repeated>& part = parts[p];
      const std::size_t k =
          std::min<std::size_t>(part.size(), 1 + part.size() * pieces * 16 / total);
      const std::size_t shift = (p * 0x9e3779b97f4a7c15ull) >> 54;  // 0 to 1023
      for (std::size_t j = 0; j < k; ++j)
        sample.push_back(part[(j * 1024 + shift) * part.size() / (k * 1024)]);
    }
    std::sort(sample.begin(), sample.end());
    for (std::size_t q = 1; q < pieces; ++q)
      splitters_.push_back(sample[q * sample.size() / pieces]);
  }

  std::size_t size() const { return splitters_.size() + 1; }

  // The lines of one part in one piece, from the first to just past the last.
  using Run = std::pair<const Repeated*, const Repeated*>;

  // The share of each part in piece q, for each(); the memory it needs, taken at once.
  struct Runs {
    std::vector<Run> heads;
    std::size_t lines = 0;
  };
  void runsOf(std::size_t q, Runs& runs) const {
    runs.heads.clear();
    runs.heads.reserve(parts_.size());
    runs.lines = 0;
    for (const std::vector<Repeated>& part : parts_) {
      const Run r = bounds(part, q);
      if (r.first == r.second) continue;
      runs.heads.push_back(r);
      runs.lines += static_cast<std::size_t>(r.second - r.first);
    }
  }

  // Calls f(line) for each line of the runs, in order, the runs merged: each part is in
  // order already. Leaves `runs` empty.
  template <typename F>
  static void each(Runs& runs, F&& f) {
    auto later = [](const Run& a, const Run& b) { return *b.first < *a.first; };
    std::vector<Run>& heap = runs.heads;
    std::make_heap(heap.begin(), heap.end(), later);
    while (heap.size() > 1) {
      std::pop_heap(heap.begin(), heap.end(), later);
      Run& run = heap.back();
      f(*run.first);
      if (++run.first == run.second) {
        heap.pop_back();
      } else {
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
    if (!heap.empty()) {
      for (const Repeated* r = heap[0].first; r != heap[0].second; ++r)
        f(*r);
      heap.clear();
    }
  }

  // The bytes of the lines of the runs.
  static std::size_t bytesOf(const Runs& runs) {
    std::size_t bytes = 0;
    for (const Run& r : runs.heads) {
      for (const Repeated* line = r.first; line != r.second; ++line)
        bytes += lineSize(*line);
    }
    return bytes;
  }

 private:
  // What part holds of piece q.
  Run bounds(const std::vector<Repeated>& part, std::size_t q) const {
    const Repeated* first = part.data();
    const Repeated* last = part.data() + part.size();
    return {q == 0 ? first : std::lower_bound(first, last, splitters_[q - 1]),
            q + 1 == size() ? last : std::lower_bound(first, last, splitters_[q])};
  }

  const std::vector<std::vector<Repeated>>& parts_;
  std::vector<Repeated> splitters_;
};

}  // namespace

std::vector<Repeated> repeatedLexemes(const LexemeTally& tally) {
  std::size_t many = 0;
  tally.forEach([&many](std::string_view, std::int64_t n) { many += n > 1 ? 1 : 0; });
  std::vector<Repeated> repeated;
  // One allocation: the threads that gather these at once share one heap.
  repeated.reserve(many);
  tally.forEach([&repeated](std::string_view lexeme, std::int64_t n) {
    if (n > 1) repeated.push_back({prefixOf(lexeme), lexeme, n});
  });
  std::sort(repeated.begin(), repeated.end());
  return repeated;
}

std::vector<Repeated> repeatedNumerals(const std::vector<const NumeralTally*>& numerals, char first,
                                       char last, std::unique_ptr<char[]>& texts) {
  if (std::all_of(numerals.begin(), numerals.end(),
                  [](const NumeralTally* t) { return t->empty(); })) {
    return {};
  }
  std::vector<NumeralTally::Together> digits;
  std::size_t many = 0;
  std::size_t bytes = 0;
  for (char d = first; d <= last; ++d) {
    digits.emplace_back(numerals, d);
    digits.back().forEachInOrder(2, [&](std::string_view numeral, std::uint64_t) {
      ++many;
      bytes += numeral.size();
    });
  }
  std::vector<Repeated> repeated;
  repeated.reserve(many);
  texts.reset(new char[bytes]);
  char* at = texts.get();
  for (const NumeralTally::Together& digit : digits) {
    digit.forEachInOrder(2, [&](std::string_view numeral, std::uint64_t n) {
      std::memcpy(at, numeral.data(), numeral.size());
      const std::string_view text(at, numeral.size());
      at += numeral.size();
      repeated.push_back({prefixOf(text), text, static_cast<std::int64_t>(n)});
    });
  }
  return repeated;
}

void printTokenCounts(const TokenCounts& tokenTypesFrequency, OutBuf& out) {
  if (std::all_of(tokenTypesFrequency.begin(), tokenTypesFrequency.end(),
                  [](std::int64_t n) { return n == 0; })) {
    return;
  }
  out.put("Token counts:\n");
  for (std::size_t kind = 0; kind < lexer::kCounted; ++kind) {
    const std::int64_t n = tokenTypesFrequency[kind];
    if (n == 0) continue;
    char line[48];
    const std::string_view name = lexer::kKinds[kind].name;
    std::memcpy(line, name.data(), name.size());
    line[name.size()] = ':';
    char* end = std::to_chars(line + name.size() + 1, line + sizeof line - 1, n).ptr;
    *end++ = '\n';
    out.put(std::string_view(line, static_cast<std::size_t>(end - line)));
  }
}

void printSummaries(const TokenCounts& tokenTypesFrequency,
                    const std::vector<std::vector<Repeated>>& repeated, OutBuf& out,
                    std::size_t pieceSize, Pool* pool) {
  std::size_t total = 0;
  for (const std::vector<Repeated>& part : repeated)
    total += part.size();
  std::size_t pieces = 1;
  if (pool != nullptr && pieceSize > 0 && total > pieceSize) {
    pieces =
        std::min<std::size_t>((total + pieceSize - 1) / pieceSize, std::size_t{4} * pool->size());
  }
  const Pieces cut(repeated, total, pieces);
  if (cut.size() == 1) {
    // Straight into the output: what the merge needs is taken before the first line.
    Pieces::Runs runs;
    cut.runsOf(0, runs);
    printTokenCounts(tokenTypesFrequency, out);
    if (runs.lines == 0) return;
    out.put("Lexemes that appear more than once:\n");
    Pieces::each(runs, [&out](const Repeated& r) { writeLine(out, r); });
    return;
  }
  // Each piece is merged from its parts and formatted on a thread of its own.
  std::vector<std::unique_ptr<OutBuf>> text(cut.size());
  for (std::unique_ptr<OutBuf>& t : text)
    t = std::make_unique<OutBuf>();
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  pool->run([&](unsigned) {
    try {
      Pieces::Runs runs;
      for (std::size_t q; (q = next++) < cut.size();) {
        cut.runsOf(q, runs);
        OutBuf& piece = *text[q];
        piece.reserve(Pieces::bytesOf(runs));
        Pieces::each(runs, [&piece](const Repeated& r) { writeLine(piece, r); });
      }
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  });
  if (failed) throw std::bad_alloc();
  printTokenCounts(tokenTypesFrequency, out);
  if (total == 0) return;
  out.put("Lexemes that appear more than once:\n");
  for (const std::unique_ptr<OutBuf>& t : text)
    out.put(t->view());
}

ScanEnd writeSummaries(const TokenCounts& tokenTypesFrequency,
                       const std::vector<std::vector<Repeated>>& repeated, OutBuf& out,
                       std::size_t pieceSize, Pool* pool) {
  try {
    printSummaries(tokenTypesFrequency, repeated, out, pieceSize, pool);
  } catch (const std::bad_alloc&) {
    return ScanEnd::kMemory;
  }
  return out.error() == 0 ? ScanEnd::kInputEnded : ScanEnd::kWriteFailed;
}

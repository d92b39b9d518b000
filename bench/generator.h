/*
 * Builds lexer input piece by piece and hands it to an output object, either FileOut for standard
 * output or StringOut for memory. The random generators each own an Rng started from the caller's
 * seed, so the text depends on the exact order of draws: adding or moving one changes everything
 * after it. Generators with a byte target test out.written() before each line, so they can pass
 * the target by part of a line, and bytes already in the output count towards it.
 */
#ifndef LEXER_BENCH_GENERATOR_H
#define LEXER_BENCH_GENERATOR_H

// Deterministic source text in the language, for benchmarks and differential tests. Every
// generator writes through `out.put(const char*, size_t)` and `out.written()`.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace gen {

// splitmix64: small, fast and the same everywhere.
struct Rng {
  // A seed of 0 works, as next() adds an odd constant before mixing; that step visits all 2^64
  // states before one repeats.
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must not be 0. below(1) still uses up a draw.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Keeps the top 53 bits, as many as a double holds exactly, so the result can be 0 but never
  // reaches 1.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

class FileOut {
 public:
  // Writes the last part of the buffer, which put() leaves behind while it is under 1 MiB.
  ~FileOut() { flush(); }
  void put(const std::string& s) { put(s.data(), s.size()); }
  void put(const char* p, std::size_t n) {
    buf_.append(p, n);
    written_ += n;
    if (buf_.size() >= (1u << 20)) flush();
  }
  // A short write ends the process with status 1, so the generators have no error to check.
  void flush() {
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), stdout) != buf_.size()) {
      std::perror("gen");
      std::exit(1);
    }
    buf_.clear();
  }
  // Counts the bytes taken in, including those still in buf_, so byte targets don't depend on when
  // flushes happen.
  std::uint64_t written() const { return written_; }

 private:
  std::string buf_;
  std::uint64_t written_ = 0;
};

// Draws indices 0..n-1 with probability proportional to 1/(i+1).
class Zipf {
 public:
  // Stores running sums scaled to end at 1: for n = 3 the sums 1, 1.5 and 1.833 become 0.545,
  // 0.818 and 1. n must be at least 1, because draw() starts from the last index.
  explicit Zipf(std::size_t n) : cdf_(n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i)
      cdf_[i] = sum += 1.0 / static_cast<double>(i + 1);
    for (double& c : cdf_)
      c /= sum;
  }
  // Binary search for the first entry not below u. With the three entries above, u = 0.6 gives
  // index 1. As u stays below 1 and the last entry is 1, there is always such an entry.
  std::size_t draw(Rng& rng) const {
    const double u = rng.unit();
    std::size_t lo = 0, hi = cdf_.size() - 1;
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (cdf_[mid] < u)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

 private:
  std::vector<double> cdf_;
};

inline std::string makeName(Rng& rng) {
  static const char* const parts[] = {"count", "total", "index", "value", "name", "sum",
                                      "item",  "list",  "size",  "buf",   "tmp",  "x",
                                      "y",     "node",  "key",   "len",   "acc",  "data"};
  std::string s = parts[rng.below(sizeof parts / sizeof *parts)];
  // One style in four each: "sum42", "sum_key", "Sum7", or the bare part for style 3.
  const std::size_t style = rng.below(4);
  if (style == 0) s += std::to_string(rng.below(100));
  if (style == 1) {
    s += "_";
    s += parts[rng.below(sizeof parts / sizeof *parts)];
  }
  if (style == 2) {
    // Relies on every part starting with a lowercase ASCII letter.
    s[0] = static_cast<char>(s[0] - 'a' + 'A');
    s += std::to_string(rng.below(10));
  }
  return s;
}

template <typename Out>
void realistic(Out& out, std::uint64_t bytes, std::uint64_t seed) {
  Rng rng{seed};
  std::vector<std::string> names;
  names.reserve(3000);
  // makeName() can form at most 2322 different names (18 * 100 + 18 * 18 + 18 * 10 + 18), so this
  // table always holds repeats, and a repeated name is drawn with the weight of all its places.
  for (int i = 0; i < 3000; ++i)
    names.push_back(makeName(rng));
  const Zipf pick(names.size());
  // No entry may contain a double quote, which would end the string constant early. The bounds 10,
  // 5 and 6 given to below() must match the lengths of words, comments and ops.
  static const char* const words[] = {
      "hello", "world", "a b c", "value: ", "error", "ok", "x = 1;", "// not a comment",
      "done",  "result"};
  static const char* const comments[] = {"// compute the next value", "// TODO: check bounds", "//",
                                         "// see the note above",
                                         "// the loop ends when count reaches zero"};
  auto operand = [&](std::string& line) {
    // Of ten values, 0 to 4 give a name, 5 to 7 a number, 8 a string constant and 9 a sum in
    // parentheses. About half of the numbers are below 100, the rest below 100000.
    const std::size_t k = rng.below(10);
    if (k < 5)
      line += names[pick.draw(rng)];
    else if (k < 8)
      line += std::to_string(rng.below(rng.below(2) ? 100 : 100000));
    else if (k < 9) {
      line += '"';
      line += words[rng.below(10)];
      line += '"';
    } else {
      line += "(";
      line += names[pick.draw(rng)];
      line += " + 1)";
    }
  };
  static const char* const ops[] = {" + ", " - ", " * ", "+", "-", "*"};
  std::string line;
  while (out.written() < bytes) {
    line.clear();
    line.append(rng.below(3) * 4, ' ');
    // Of twenty values, two give a declaration, two a print, two a comment, one a blank line and
    // the other thirteen an assignment.
    const std::size_t kind = rng.below(20);
    if (kind < 2) {
      line += rng.below(3) ? "int " : "string ";
      line += names[pick.draw(rng)];
      line += ";";
    } else if (kind < 4) {
      line += "print ";
      operand(line);
      line += ";";
    } else if (kind < 6) {
      line += comments[rng.below(5)];
    } else if (kind < 7) {
      // blank line
    } else {
      line += names[pick.draw(rng)];
      line += " = ";
      operand(line);
      // Adds up to three more operands, so an assignment has one to four.
      for (std::size_t n = rng.below(4); n > 0; --n) {
        line += ops[rng.below(6)];
        operand(line);
      }
      line += ";";
      if (rng.below(8) == 0) line += "  // note";
    }
    line += '\n';
    out.put(line);
  }
}

template <typename Out>
void distinct(Out& out, std::uint64_t count) {
  char buf[32];
  for (std::uint64_t i = 0; i < count; ++i) {
    // Padding to seven digits gives lines of equal length, such as "v0000042", up to 9999999;
    // larger numbers widen but stay distinct. Even 20 digits fit in buf.
    const int n = std::snprintf(buf, sizeof buf, "v%07llu\n", static_cast<unsigned long long>(i));
    out.put(buf, static_cast<std::size_t>(n));
  }
}

template <typename Out>
void repeatByte(Out& out, const char* head, char fill, std::uint64_t mib, const char* tail) {
  out.put(head, std::strlen(head));
  // One 1 MiB piece is reused, so the run is never built whole here; with mib = 0 only head and
  // tail are written.
  const std::string piece(1u << 20, fill);
  for (std::uint64_t i = 0; i < mib; ++i)
    out.put(piece);
  out.put(tail, std::strlen(tail));
}

template <typename Out>
void comments(Out& out, std::uint64_t millions) {
  std::string block;
  for (int i = 0; i < 1000; ++i)
    block += "// a comment line\n";
  // Each block holds 1000 lines, so 1000 blocks make a million.
  for (std::uint64_t i = 0; i < millions * 1000; ++i)
    out.put(block);
  out.put("x;\n", 3);
}

inline const char* const kWords[] = {"the",  "value", "of",   "count", "is",   "read", "from",
                                     "each", "line",  "and",  "then",  "kept", "in",   "a",
                                     "list", "until", "next", "pass",  "over", "input"};

inline void appendWords(std::string& line, Rng& rng, std::size_t words) {
  for (std::size_t i = 0; i < words; ++i) {
    // Spaces go between words only, so the text neither starts nor ends with one.
    if (i > 0) line += ' ';
    line += kWords[rng.below(sizeof kWords / sizeof *kWords)];
  }
}

// Lines of which `percent` in a hundred are comments of 3 to 14 words, the others short
// statements, up to `bytes`.
template <typename Out>
void commented(Out& out, std::uint64_t bytes, unsigned percent, std::uint64_t seed) {
  Rng rng{seed};
  std::string line;
  while (out.written() < bytes) {
    line.clear();
    // below(100) gives 0 to 99, so 0 percent yields no comments and 100 nothing else.
    if (rng.below(100) < percent) {
      line += "// ";
      appendWords(line, rng, 3 + rng.below(12));
    } else {
      line += makeName(rng);
      line += " = ";
      line += makeName(rng);
      line += rng.below(2) ? " + 1;" : ";";
    }
    line += '\n';
    out.put(line);
  }
}

// Assignments of string constants of 1 to 12 words, up to `bytes`.
template <typename Out>
void strings(Out& out, std::uint64_t bytes, std::uint64_t seed) {
  Rng rng{seed};
  std::string line;
  while (out.written() < bytes) {
    // The assignment replaces the previous line, so no clear() is needed.
    line = "s = \"";
    appendWords(line, rng, 1 + rng.below(12));
    line += "\";\n";
    out.put(line);
  }
}

// The identifiers v1 to vCOUNT, one a line: all different, of growing length.
template <typename Out>
void numbered(Out& out, std::uint64_t count) {
  char buf[32];
  for (std::uint64_t i = 1; i <= count; ++i) {
    // Without padding the length grows with the number: "v9", then "v10".
    const int n = std::snprintf(buf, sizeof buf, "v%llu\n", static_cast<unsigned long long>(i));
    out.put(buf, static_cast<std::size_t>(n));
  }
}

// Collects the text in memory.
class StringOut {
 public:
  void put(const std::string& s) { text.append(s); }
  void put(const char* p, std::size_t n) { text.append(p, n); }
  // Taken from `text` itself, so a caller that clears `text` also restarts the count.
  std::uint64_t written() const { return text.size(); }
  std::string text;
};

}  // namespace gen

#endif

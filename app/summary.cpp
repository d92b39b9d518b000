#include "app/summary.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "app/faults.h"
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

std::size_t digits(std::uint64_t n) {
  std::size_t d = 1;
  for (; n >= 10; n /= 10)
    ++d;
  return d;
}

// The bytes of a lexeme's line.
std::size_t lineSize(std::string_view lexeme, std::uint64_t count) {
  return lexeme.size() + digits(count) + std::string_view(" ( times)\n").size();
}
std::size_t lineSize(const Repeated& r) {
  return lineSize(r.lexeme, static_cast<std::uint64_t>(r.count));
}

// Writes the line of `lexeme`, counted `count` times, at `at`, which has room for it and 30
// bytes more; where it ends.
char* formatLine(char* at, std::string_view lexeme, std::uint64_t count) {
  constexpr std::string_view kOpen = " (";
  constexpr std::string_view kClose = " times)\n";
  at = std::copy(lexeme.begin(), lexeme.end(), at);
  at = std::copy(kOpen.begin(), kOpen.end(), at);
  at = std::to_chars(at, at + 20, count).ptr;
  return std::copy(kClose.begin(), kClose.end(), at);
}

// The most that a line holds besides its lexeme: " (", up to 20 digits, " times)\n".
constexpr std::size_t kTail = 30;

void writeLine(OutBuf& out, std::string_view lexeme, std::uint64_t count) {
  if (char* at = out.room(lexeme.size() + kTail)) {
    out.advance(formatLine(at, lexeme, count));
    return;
  }
  // A lexeme longer than the output's buffer, or an output that failed.
  out.put(lexeme);
  char tail[kTail];
  out.put(std::string_view(tail, static_cast<std::size_t>(formatLine(tail, {}, count) - tail)));
}
void writeLine(OutBuf& out, const Repeated& r) {
  writeLine(out, r.lexeme, static_cast<std::uint64_t>(r.count));
}

// The lines of one part, or of a share of it, from the first to just past the last.
using Run = std::pair<const Repeated*, const Repeated*>;

// The lines of several runs, each in order, merged into one order and taken one at a time.
class Merge {
 public:
  // Keeps its heap in `runs`, which holds what is left to take.
  explicit Merge(std::vector<Run>& runs) : heap_(runs) {
    heap_.erase(std::remove_if(heap_.begin(), heap_.end(),
                               [](const Run& r) { return r.first == r.second; }),
                heap_.end());
    std::make_heap(heap_.begin(), heap_.end(), later);
  }

  bool done() const { return heap_.empty(); }
  const Repeated& line() const { return *heap_.front().first; }
  void next() {
    if (heap_.size() == 1) {
      if (++heap_.front().first == heap_.front().second) heap_.clear();
      return;
    }
    std::pop_heap(heap_.begin(), heap_.end(), later);
    Run& run = heap_.back();
    if (++run.first == run.second) {
      heap_.pop_back();
    } else {
      std::push_heap(heap_.begin(), heap_.end(), later);
    }
  }

 private:
  static bool later(const Run& a, const Run& b) { return *b.first < *a.first; }
  std::vector<Run>& heap_;
};

// Writes the lines of runs, merged, which it takes.
void writeMerged(std::vector<Run>& runs, OutBuf& out) {
  for (Merge m(runs); !m.done(); m.next())
    writeLine(out, m.line());
}

// The bytes of the lines of runs.
std::size_t bytesOf(const std::vector<Run>& runs) {
  std::size_t bytes = 0;
  for (const Run& r : runs) {
    for (const Repeated* line = r.first; line != r.second; ++line)
      bytes += lineSize(*line);
  }
  return bytes;
}

// The lines of the parts by where they go: those before the numerals, those of each first
// digit, which are numerals, and those after them. A line's first byte is its prefix's top
// byte.
struct Lines {
  static constexpr unsigned kDigits = 10;

  explicit Lines(const std::vector<std::vector<Repeated>>& parts) {
    for (const std::vector<Repeated>& part : parts) {
      const Repeated* at = part.data();
      const Repeated* const end = at + part.size();
      const Repeated* const digitsFrom = firstFrom(at, end, '0');
      if (digitsFrom != at) before.push_back({at, digitsFrom});
      at = digitsFrom;
      for (unsigned d = 0; d < kDigits; ++d) {
        const Repeated* const next = firstFrom(at, end, static_cast<unsigned char>('1' + d));
        if (next != at) ofDigit[d].push_back({at, next});
        at = next;
      }
      if (end != at) after.push_back({at, end});
      beforeCount += static_cast<std::size_t>(digitsFrom - part.data());
      afterCount += static_cast<std::size_t>(end - at);
    }
  }

  std::vector<Run> before;
  std::vector<Run> ofDigit[kDigits];
  std::vector<Run> after;
  std::size_t beforeCount = 0;
  std::size_t afterCount = 0;

 private:
  static const Repeated* firstFrom(const Repeated* from, const Repeated* end, unsigned char byte) {
    return std::partition_point(from, end,
                                [byte](const Repeated& r) { return (r.prefix >> 56) < byte; });
  }
};

// Calls f(lexeme, count) for every line that begins with the digit of `together`, in order:
// the numerals it counted at least twice, and the lines of `runs`, which it takes.
template <typename F>
void eachNumeral(const NumeralTally::Together& together, std::vector<Run>& runs, F&& f) {
  Merge longer(runs);
  together.forEachInOrder(2, [&](std::string_view numeral, std::uint64_t n) {
    for (; !longer.done() && longer.line().lexeme < numeral; longer.next())
      f(longer.line().lexeme, static_cast<std::uint64_t>(longer.line().count));
    f(numeral, n);
  });
  for (; !longer.done(); longer.next())
    f(longer.line().lexeme, static_cast<std::uint64_t>(longer.line().count));
}

// The lines of runs cut into pieces in order: piece q holds, from every run, those from the
// splitter before it (included) to the splitter after it (excluded).
class Pieces {
 public:
  Pieces(const std::vector<Run>& runs, std::size_t total, std::size_t pieces) : runs_(runs) {
    // Each run is sorted, and a random share of the whole: samples spread evenly over a
    // run, at a place within the spacing that differs from run to run, are spread evenly
    // over the values of the whole.
    std::vector<Repeated> sample;
    for (std::size_t p = 0; pieces > 1 && p < runs.size(); ++p) {
      const Repeated* const first = runs[p].first;
      const auto size = static_cast<std::size_t>(runs[p].second - first);
      const std::size_t k = std::min<std::size_t>(size, 1 + size * pieces * 16 / total);
      const std::size_t shift = (p * 0x9e3779b97f4a7c15ull) >> 54;  // 0 to 1023
      for (std::size_t j = 0; j < k; ++j)
        sample.push_back(first[(j * 1024 + shift) * size / (k * 1024)]);
    }
    std::sort(sample.begin(), sample.end());
    for (std::size_t q = 1; q < pieces; ++q)
      splitters_.push_back(sample[q * sample.size() / pieces]);
  }

  std::size_t size() const { return splitters_.size() + 1; }

  // The share of each run in piece q, taken at once.
  void runsOf(std::size_t q, std::vector<Run>& runs) const {
    runs.clear();
    runs.reserve(runs_.size());
    for (const Run& run : runs_) {
      const Run r = bounds(run, q);
      if (r.first != r.second) runs.push_back(r);
    }
  }

 private:
  // What run holds of piece q.
  Run bounds(const Run& run, std::size_t q) const {
    return {q == 0 ? run.first : std::lower_bound(run.first, run.second, splitters_[q - 1]),
            q + 1 == size() ? run.second : std::lower_bound(run.first, run.second, splitters_[q])};
  }

  const std::vector<Run>& runs_;
  std::vector<Repeated> splitters_;
};

// Sections of the summaries made apart on several threads and written in order, each as soon
// as it and those before it are made, by whichever thread finds it next in turn while the
// others go on making theirs; `heading` before the first that holds a line. Each section is
// let go once written.
class InOrderSections {
 public:
  // `first` is written ahead of all the sections, and nothing is written until every
  // section's memory is taken (reserved()).
  InOrderSections(std::vector<std::unique_ptr<OutBuf>>& text, std::string_view first,
                  std::string_view heading, OutBuf& out)
      : text_(text), first_(first), heading_(heading), out_(out), made_(text.size(), 0) {}

  // The memory of one more section is taken: once every section's is, those made are written.
  void reserved() {
    {
      const std::lock_guard<std::mutex> lock(state_);
      if (++reserved_ < made_.size()) return;
    }
    write();
  }

  // Section k is made: once every section's memory is taken, it and those after it that are
  // made are written, unless another thread is writing, which then writes them.
  void made(std::size_t k) {
    {
      const std::lock_guard<std::mutex> lock(state_);
      made_[k] = 1;
      if (reserved_ < made_.size()) return;
    }
    write();
  }

  // Writes `first`, if not yet written, and the sections made and not yet written, up to the
  // first not made. Once every thread is done, and every section's memory was taken, that is
  // all of them.
  void writeMade() {
    if (!begun_) out_.put(first_);
    begun_ = true;
    while (nextIsMade()) {
      std::unique_ptr<OutBuf>& t = text_[written_];
      if (!t->view().empty()) {
        if (!headed_) out_.put(heading_);
        headed_ = true;
        out_.put(t->view());
      }
      t.reset();
      const std::lock_guard<std::mutex> lock(state_);
      ++written_;
    }
  }

 private:
  void write() {
    for (;;) {
      {
        const std::unique_lock<std::mutex> writing(turn_, std::try_to_lock);
        if (!writing.owns_lock()) return;
        writeMade();
      }
      // A section made while this thread wrote, whose thread found the turn taken.
      if (!nextIsMade()) return;
    }
  }

  bool nextIsMade() {
    const std::lock_guard<std::mutex> lock(state_);
    return written_ < made_.size() && made_[written_] != 0;
  }

  std::vector<std::unique_ptr<OutBuf>>& text_;
  const std::string_view first_;
  const std::string_view heading_;
  OutBuf& out_;
  std::mutex state_;  // made_, reserved_ and written_
  std::vector<char> made_;
  std::size_t reserved_ = 0;
  std::size_t written_ = 0;
  std::mutex turn_;  // held while writing
  bool begun_ = false;
  bool headed_ = false;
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
                    const std::vector<std::vector<Repeated>>& repeated,
                    const std::vector<const NumeralTally*>& numerals, OutBuf& out,
                    std::size_t pieceSize, Pool* pool) {
  constexpr std::string_view kHeading = "Lexemes that appear more than once:\n";
  constexpr unsigned kDigits = Lines::kDigits;
  Lines lines(repeated);
  const bool anyNumeral = std::any_of(numerals.begin(), numerals.end(),
                                      [](const NumeralTally* t) { return !t->empty(); });
  const std::size_t total = lines.beforeCount + lines.afterCount;
  if (pool == nullptr || pieceSize == 0 || (!anyNumeral && total <= pieceSize)) {
    // Straight into the output: what the merges need is taken before the first line.
    std::vector<NumeralTally::Together> ofDigit;
    ofDigit.reserve(kDigits);
    bool any = total > 0;
    for (unsigned d = 0; d < kDigits; ++d) {
      ofDigit.emplace_back(numerals, static_cast<char>('0' + d));
      any = any || !lines.ofDigit[d].empty() || ofDigit.back().any(2);
    }
    printTokenCounts(tokenTypesFrequency, out);
    if (!any) return;
    out.put(kHeading);
    writeMerged(lines.before, out);
    for (unsigned d = 0; d < kDigits; ++d) {
      eachNumeral(ofDigit[d], lines.ofDigit[d],
                  [&out](std::string_view lexeme, std::uint64_t n) { writeLine(out, lexeme, n); });
    }
    writeMerged(lines.after, out);
    return;
  }
  // On the pool: the lines of each first digit, and pieces of the others, each made on a
  // thread of its own; the digits first, whose numerals are summed there. The threads first
  // take what each section needs, then make the sections whose memory is taken, with no wait
  // between; sections are written in order as soon as they are made, once every section's
  // memory is taken.
  const std::size_t most = std::size_t{4} * pool->size();
  auto piecesOf = [&](std::size_t count) {
    return std::clamp<std::size_t>((count + pieceSize - 1) / pieceSize, 1, most);
  };
  const Pieces before(lines.before, lines.beforeCount, piecesOf(lines.beforeCount));
  const Pieces after(lines.after, lines.afterCount, piecesOf(lines.afterCount));
  // In the order they are written: the pieces before the numerals, each digit, the pieces after.
  const std::size_t sections = before.size() + kDigits + after.size();
  std::vector<std::unique_ptr<OutBuf>> text(sections);
  for (std::unique_ptr<OutBuf>& t : text)
    t = std::make_unique<OutBuf>();
  std::vector<std::optional<NumeralTally::Together>> ofDigit(kDigits);
  std::vector<std::vector<Run>> runs(sections);  // of each piece
  // Of each task: whether its memory is taken, and then whether a thread has begun to make its
  // section.
  enum Stage : unsigned char { kWaiting, kReserved, kMaking };
  std::unique_ptr<std::atomic<Stage>[]> stage(new std::atomic<Stage>[sections]);
  for (std::size_t task = 0; task < sections; ++task)
    stage[task].store(kWaiting, std::memory_order_relaxed);
  OutBuf counts;
  printTokenCounts(tokenTypesFrequency, counts);
  InOrderSections written(text, counts.view(), kHeading, out);
  // The section that task `task` makes: the digits' tasks come first, then the pieces'.
  auto sectionOf = [&](std::size_t task) {
    if (task < kDigits) return before.size() + task;
    const std::size_t q = task - kDigits;
    return q < before.size() ? q : task;
  };
  // The section's room: its lines, and the most a line's tail takes, which writeLine() asks
  // for beyond the last.
  auto reserve = [&](std::size_t task) {
    if (faults().summaries && task + 1 == sections) throw std::bad_alloc();
    const std::size_t section = sectionOf(task);
    OutBuf& t = *text[section];
    if (task < kDigits) {
      const NumeralTally::Together& together =
          ofDigit[task].emplace(numerals, static_cast<char>('0' + task));
      std::size_t bytes = bytesOf(lines.ofDigit[task]);
      together.forEachInOrder(2, [&bytes](std::string_view numeral, std::uint64_t n) {
        bytes += lineSize(numeral, n);
      });
      t.reserve(bytes + kTail);
      return;
    }
    const std::size_t q = task - kDigits;
    if (q < before.size()) {
      before.runsOf(q, runs[section]);
    } else {
      after.runsOf(q - before.size(), runs[section]);
    }
    t.reserve(bytesOf(runs[section]) + kTail);
  };
  auto make = [&](std::size_t task) {
    const std::size_t section = sectionOf(task);
    OutBuf& t = *text[section];
    if (task < kDigits) {
      eachNumeral(*ofDigit[task], lines.ofDigit[task],
                  [&t](std::string_view lexeme, std::uint64_t n) { writeLine(t, lexeme, n); });
      ofDigit[task].reset();
    } else {
      writeMerged(runs[section], t);
    }
    written.made(section);
  };
  // Makes `task` if its memory is taken and no thread has begun it.
  auto makeIfFree = [&](std::size_t task) {
    Stage reserved = kReserved;
    if (stage[task].compare_exchange_strong(reserved, kMaking, std::memory_order_acquire)) {
      make(task);
    }
  };
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  pool->run([&](unsigned) {
    try {
      for (std::size_t task; (task = next++) < sections;) {
        reserve(task);
        stage[task].store(kReserved, std::memory_order_release);
        written.reserved();
      }
      // In order, so that sections are made about as they are written. Every task whose
      // memory this thread took is passed after it was taken: none is left unmade.
      for (std::size_t task = 0; task < sections; ++task)
        makeIfFree(task);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  });
  if (failed) throw std::bad_alloc();
  written.writeMade();
}

ScanEnd writeSummaries(const TokenCounts& tokenTypesFrequency,
                       const std::vector<std::vector<Repeated>>& repeated,
                       const std::vector<const NumeralTally*>& numerals, OutBuf& out,
                       std::size_t pieceSize, Pool* pool) {
  try {
    printSummaries(tokenTypesFrequency, repeated, numerals, out, pieceSize, pool);
  } catch (const std::bad_alloc&) {
    return ScanEnd::kMemory;
  }
  return out.error() == 0 ? ScanEnd::kInputEnded : ScanEnd::kWriteFailed;
}

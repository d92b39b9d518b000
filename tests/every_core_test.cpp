#include "app/every_core.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/in_order.h"
#include "app/lexer.h"
#include "app/output.h"
#include "app/pool.h"
#include "app/range_plan.h"
#include "scanner/block.h"
#include "tests/faults_set.h"

namespace {

// Where `got` parts from `want`: empty if they are the same, else the first line that differs.
// (gtest's own message on two long outputs diffs the whole of each, which takes minutes.)
std::string firstDifference(std::string_view got, std::string_view want) {
  if (got == want) return "";
  std::size_t line = 1;
  std::size_t start = 0;
  const std::size_t n = std::min(got.size(), want.size());
  for (std::size_t i = 0; i < n && got[i] == want[i]; ++i) {
    if (got[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  const auto lineAt = [start](std::string_view s) {
    const std::string_view rest = s.substr(std::min(start, s.size()));
    return std::string(rest.substr(0, std::min(rest.find('\n'), std::size_t{200})));
  };
  return "line " + std::to_string(line) + ": \"" + lineAt(got) + "\" against \"" + lineAt(want) +
         "\"";
}

// What the streaming token loop writes for `input`.
std::string streamed(const std::string& input, Mode mode) {
  lexer::GuardedString in(input);
  OutBuf out;
  lexBuffer(in, out, mode, Tuning());
  return std::string(out.view());
}

class MemoryFile {
 public:
  explicit MemoryFile(const std::string& contents) : fd_(memfd_create("lexer-test", 0)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(write(fd_, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string everyCore(const std::string& input, Mode mode, const Tuning& tuning, unsigned threads,
                      EveryCoreOutcome* result = nullptr, std::uint64_t from = 0) {
  const MemoryFile file(input);
  OutBuf out;
  const EveryCoreOutcome r = lexOnEveryCore(file.fd(), from, out, mode, tuning, threads);
  if (result != nullptr) *result = r;
  return std::string(out.view());
}

std::string statements(int n, int seed) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    const int k = (i * 7 + seed) % 13;
    if (k == 0) {
      s += "// comment " + std::to_string(i) + "\n";
    } else {
      s += "v" + std::to_string(k) + " = " + std::to_string(i % 5) + " + \"s" +
           std::to_string(k % 3) + "\" * (w - 12);\n";
    }
  }
  return s;
}

// A line of many tokens, far longer than a range, and one long word.
std::string longLine(std::size_t tokens) {
  std::string s = "x =";
  for (std::size_t i = 0; i < tokens; ++i)
    s += i % 10 == 0 ? " longword" + std::to_string(i % 30) : " -";
  return s + " " + std::string(3000, 'q') + ";\n";
}

struct Input {
  const char* name;
  std::string text;
};

std::vector<Input> inputs() {
  const std::string body = statements(60, 1);
  const std::string line = longLine(2000);
  const std::string huge(std::size_t{1} << 18, 'w');
  return {
      {"statements", statements(200, 0)},
      {"empty", ""},
      {"only comments", "// a\n// b\n\n"},
      {"no line end at the end", body + "x = 5"},
      {"comment at the end without line end", body + "// the end"},
      {"long line first", line + body},
      {"long line in the middle", body + line + body},
      {"long line last, followed by a short one", body + line + "y;\n"},
      {"long lines one after another", body + line + line + line + body},
      {"a line longer than three reads that look for its end", body + longLine(12000) + body},
      {"one long line only", line},
      {"error before a long line", body + "x = 12ab;\n" + line + body},
      {"error inside a long line", body + line.substr(0, 3000) + "/*" + line + body},
      {"error after a long line", body + line + body + "#\n" + body},
      {"error in the first line", "\"cut\n" + body},
      {"error at the very end", body + "\"cut by the end"},
      {"slash at the end", body + "/"},
      {"many repeated lexemes", statements(3000, 5)},
      {"CR LF line ends", "int x;\r\nx = \"a\";\r\n// c\r\n" + body},
      {"words too large to share the tally's memory with others",
       body + huge + ";\n" + body + huge + " " + huge + "v;\n" + body + huge + ";\n"},
  };
}

// The tunings that reach each regime with small inputs: ranges of a byte and of a few lines,
// blocks that cut every token, listings that outgrow their share at once or now and then,
// listings offered to the output every byte or every few, written as they are made once their
// range holds the turn,
// summaries in pieces of a line or two, tallies drained at every lexeme, counts mode with as
// few ranges ahead as with listings and with many, line starts looked for in reads that grow
// from 4 KiB to a block of 64 KiB, and last ranges that shrink toward the end down to a byte
// (after ranges of the full size) or to a few (the whole input as the end of them).
std::vector<Tuning> tunings() {
  std::vector<Tuning> all;
  constexpr std::size_t kWhole = std::size_t{1} << 20;
  for (const auto& [range, block, listing, chunk, piece, drain, window, tail, floor] :
       std::vector<std::tuple<std::uint64_t, std::size_t, std::size_t, std::size_t, std::size_t,
                              std::size_t, std::size_t, unsigned, std::uint64_t>>{
           {1, 3, 0, kWhole, 1, 0, 0, 2, 1},
           {7, 5, 40, 3, 2, 1, 64, 2, 7},
           {64, 16, 1000, kWhole, 3, 5, 3, 2, 64},
           {4096, 4096, kWhole, 100, 1000, 100, 64, 2, 4096},
           {64, std::size_t{1} << 16, kWhole, kWhole, 7, 50, 64, 2, 64},
           {64, 16, 1000, 1, 3, 5, 64, 4, 1},
           {4096, 64, 1000, 16, 2, 50, 64, 3, 5},
       }) {
    Tuning t;
    t.rangeSize = range;
    t.blockSize = block;
    t.listingBudget = listing;
    t.listingChunk = chunk;
    t.summaryPiece = piece;
    t.localLexemes = drain;
    t.countsWindow = window;
    t.tailPerThread = tail;
    t.tailFloor = floor;
    t.localSlots = 8;
    all.push_back(t);
  }
  return all;
}

TEST(EveryCoreTest, SameOutputAsTheStreamingLoopInEveryRegime) {
  const std::vector<Tuning> all = tunings();
  for (const Input& input : inputs()) {
    for (const Mode mode : {Mode::kCounts, Mode::kListing}) {
      const std::string expected = streamed(input.text, mode);
      for (std::size_t i = 0; i < all.size(); ++i) {
        // One range a byte is slow on long inputs; the others take them all.
        if (all[i].rangeSize == 1 && input.text.size() > 20000) continue;
        for (const unsigned threads : {2u, 5u}) {
          EveryCoreOutcome r{};
          const std::string got = everyCore(input.text, mode, all[i], threads, &r);
          EXPECT_EQ(r.next, EveryCoreOutcome::Next::kDone);
          EXPECT_EQ(firstDifference(got, expected), "")
              << input.name << ", tuning " << i << ", " << threads << " threads, "
              << (mode == Mode::kListing ? "-v" : "counts");
          if (r.end == ScanEnd::kInputEnded) {
            EXPECT_EQ(r.consumed, input.text.size()) << input.name;
          }
        }
      }
    }
  }
}

// The nominal bounds run from the start to the end without a gap or an overlap; the last
// ranges shrink toward the end, to the floor at the very end, and the others from the start
// have the full size. Inputs larger than the shrinking end, about its size, and smaller than its
// last range.
TEST(RangePlanTest, BoundsCoverTheFileAndShrinkToTheEnd) {
  struct Case {
    std::uint64_t from, size, range, floor;
    unsigned tail, threads;
  };
  for (const Case& c : std::vector<Case>{{0, 100000, 1000, 10, 2, 15},
                                         {7, 100000, 1000, 10, 2, 15},
                                         {0, 5000, 1000, 10, 2, 15},
                                         {3, 100000, 1000, 1000, 2, 4},
                                         {0, 100000, 1000, 999, 3, 4},
                                         {0, 100000, 1000, 10, 0, 4},
                                         {0, 12345, 64, 1, 4, 5},
                                         {0, 5, 1000, 10, 2, 15},
                                         {9, 0, 1000, 10, 2, 15}}) {
    SCOPED_TRACE(testing::Message()
                 << c.size << " bytes from " << c.from << ", ranges of " << c.range << ", "
                 << c.tail << " per thread of " << c.threads << " down to " << c.floor);
    Tuning t;
    t.rangeSize = c.range;
    t.tailFloor = c.floor;
    t.tailPerThread = c.tail;
    const RangePlan plan(c.from, c.size, t, c.threads);
    ASSERT_GE(plan.count(), 1u);
    EXPECT_EQ(plan.bound(0), c.from);
    EXPECT_EQ(plan.bound(plan.count()), c.from + c.size);
    const std::uint64_t shrinking = std::uint64_t{c.tail} * c.threads;
    std::uint64_t smaller = 0;
    for (std::uint64_t k = 0; k < plan.count(); ++k) {
      const std::uint64_t size = plan.bound(k + 1) - plan.bound(k);
      ASSERT_LE(plan.bound(k), plan.bound(k + 1)) << "range " << k;
      EXPECT_LE(size, c.range) << "range " << k;
      if (size < c.range) ++smaller;
      if (k != 0 && k + 1 < plan.count() && k + shrinking >= plan.count()) {
        EXPECT_GE(size, plan.bound(k + 2) - plan.bound(k + 1)) << "range " << k;
      }
    }
    // Besides the shrinking ones, at most the range of what is left over is short.
    EXPECT_LE(smaller, c.floor < c.range ? shrinking + 1 : 1);
    if (c.size > 2 * shrinking * c.range && c.floor < c.range && shrinking > 0) {
      EXPECT_EQ(plan.bound(plan.count()) - plan.bound(plan.count() - 1), c.floor);
      EXPECT_GE(smaller, shrinking / 2);
      for (std::uint64_t k = 0; k + shrinking + 1 < plan.count(); ++k)
        EXPECT_EQ(plan.bound(k), c.from + k * c.range) << "range " << k;
    }
    if (c.floor >= c.range || shrinking == 0) {
      EXPECT_EQ(plan.count(), std::max<std::uint64_t>((c.size + c.range - 1) / c.range, 1));
    }
  }
}

// The file's offset is where reading starts, on every core as in the stream.
TEST(EveryCoreTest, StartsAtTheGivenOffset) {
  const std::string text = statements(300, 2);
  Tuning tuning;
  tuning.rangeSize = 50;
  for (const std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{37}, text.size() / 2,
                                 text.size() - 1, text.size()}) {
    for (const Mode mode : {Mode::kCounts, Mode::kListing}) {
      EveryCoreOutcome r{};
      EXPECT_EQ(firstDifference(everyCore(text, mode, tuning, 3, &r, from),
                                streamed(text.substr(from), mode)),
                "")
          << "from " << from;
      if (r.end == ScanEnd::kInputEnded) {
        EXPECT_EQ(r.consumed, text.size());
      }
    }
  }
}

// After a lexical error the offset consumed to is the end of the error's lexeme, wherever the
// ranges fall: the program leaves its standard input there. Lines of ten bytes put a range's
// nominal end on a line start; lines of every length put it just after one.
TEST(EveryCoreTest, AnErrorEndsTheReadingAtTheEndOfItsLexeme) {
  std::string even;
  for (int i = 0; i < 40; ++i)
    even += i == 23 ? "v1 = 12ab\n" : "v" + std::to_string(100 + i) + " = 4;\n";
  const std::string body = statements(40, 6);
  const std::vector<Input> texts = {
      {"lines of ten bytes", even},
      {"error in the middle", body + "x = 12ab;\n" + body},
      {"error on the last line", body + "x = 12ab;\n"},
      {"error after an empty line", body + "\n\nx = 12ab;\n" + body},
  };
  for (const Input& text : texts) {
    const std::uint64_t at = text.text.find("12ab");
    const std::uint64_t lineStart = text.text.find('\n', text.text.size() / 3) + 1;
    for (const std::uint64_t from : {std::uint64_t{0}, std::uint64_t{5}, lineStart}) {
      for (const std::uint64_t rangeSize : {1u, 2u, 7u, 10u, 20u, 30u, 64u}) {
        if (from > at) continue;
        Tuning tuning;
        tuning.rangeSize = rangeSize;
        EveryCoreOutcome r{};
        everyCore(text.text, Mode::kCounts, tuning, 3, &r, from);
        ASSERT_EQ(r.end, ScanEnd::kLexicalError) << text.name;
        EXPECT_EQ(r.consumed, at + 3)
            << text.name << ", from " << from << ", ranges of " << rangeSize;
      }
    }
  }
}

// What the program writes for `text` as a file, read from its start, and where it leaves the
// file's offset.
struct Lexed {
  std::string output;
  ScanEnd end;
  std::uint64_t offset;
};

Lexed lexedAsAFile(const std::string& text, Mode mode, Tuning tuning) {
  const MemoryFile file(text);
  lseek(file.fd(), 0, SEEK_SET);
  tuning.everyCoreFrom = 0;
  tuning.threads = 3;
  OutBuf out;
  const Outcome o = lexInput(file.fd(), out, mode, tuning);
  return {std::string(out.view()), o.end,
          static_cast<std::uint64_t>(lseek(file.fd(), 0, SEEK_CUR))};
}

// A file that ends sooner than planned, at the first byte, in the first range, in a middle one
// or in the last, for good or for one read that returns 0 early: the input ends there, in every
// regime, and nothing of the ranges after the cut reaches the output, whether they were
// scanned or not.
TEST(EveryCoreTest, AFileCutShortEndsWhereItWasCut) {
  const std::vector<Tuning> all = tunings();
  for (const Input& input : inputs()) {
    const std::size_t size = input.text.size();
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, size / 7, size / 2, size - 1}) {
      for (const bool forGood : {true, false}) {
        if (cut >= size) continue;
        Faults faults;
        (forGood ? faults.cutAt : faults.shortAt) = cut;
        const FaultsSet set(faults);
        for (const Mode mode : {Mode::kCounts, Mode::kListing}) {
          const std::string expected = streamed(input.text.substr(0, cut), mode);
          for (std::size_t i = 0; i < all.size(); ++i) {
            // Inputs of one range are read as a stream, which the fault does not reach.
            if ((all[i].rangeSize == 1 && size > 20000) || size < all[i].rangeSize) continue;
            const Lexed got = lexedAsAFile(input.text, mode, all[i]);
            ASSERT_EQ(firstDifference(got.output, expected), "")
                << input.name << ", cut at " << cut << (forGood ? "" : " once") << ", tuning " << i
                << ", " << (mode == Mode::kListing ? "-v" : "counts");
            if (got.end == ScanEnd::kInputEnded) {
              EXPECT_EQ(got.offset, cut) << input.name;
            }
          }
        }
      }
    }
  }
}

// Memory that runs out in the merge of the tallies, or as the summaries take theirs, after the
// listing has been written: the run is made again on one thread, which writes only what
// follows what was written.
TEST(EveryCoreTest, ShortOfMemoryInTheMergeOrTheSummariesResumesOnOneThread) {
  const std::vector<Tuning> all = tunings();
  for (const bool inMerge : {true, false}) {
    Faults faults;
    (inMerge ? faults.merge : faults.summaries) = true;
    const FaultsSet set(faults);
    for (const Input& input : inputs()) {
      for (const Mode mode : {Mode::kCounts, Mode::kListing}) {
        const std::string expected = streamed(input.text, mode);
        for (std::size_t i = 1; i < all.size(); ++i) {
          const Lexed got = lexedAsAFile(input.text, mode, all[i]);
          EXPECT_EQ(firstDifference(got.output, expected), "")
              << input.name << ", tuning " << i << (inMerge ? ", merge" : ", summaries");
        }
      }
    }
  }
}

// The writer hands out ranges in order while slots are free, stops at the first range in file
// order that ends the run (no range after it is taken once it is known), writes each listing in
// turn, and says where in file order the run ended.
TEST(InOrderWriterTest, EndsAtTheFirstRangeThatEndsTheRun) {
  auto ended = [](ScanEnd end, std::uint64_t consumed, bool cut = false) {
    return RangeEnd{end, 0, true, consumed, cut};
  };
  {
    OutBuf out;
    InOrderWriter w(out, 10, 4, 100, 100, false, 7);
    EXPECT_EQ(w.take(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(w.take(), std::optional<std::uint64_t>(1));
    EXPECT_EQ(w.take(), std::optional<std::uint64_t>(2));
    // A slot is free for range 3: only the stop keeps it from being taken.
    w.listing(1).put("one\n");
    w.finish(1, ended(ScanEnd::kLexicalError, 30));
    EXPECT_EQ(w.take(), std::nullopt);  // range 3 would come after the error
    w.listing(2).put("two\n");
    w.finish(2, ended(ScanEnd::kInputEnded, 40));
    EXPECT_EQ(out.view(), "");
    w.listing(0).put("zero\n");
    w.finish(0, ended(ScanEnd::kInputEnded, 20));
    EXPECT_EQ(out.view(), "zero\none\n");
    const InOrderWriter::Result r = w.result();
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.end, ScanEnd::kLexicalError);
    EXPECT_EQ(r.consumed, 30u);
    EXPECT_TRUE(r.takenPastEnd);
  }
  {
    // Cut short in the last range taken, after an empty range: the input ends where the range
    // before the empty one ended if the cut range never started.
    OutBuf out;
    InOrderWriter w(out, 10, 4, 100, 100, false, 7);
    for (std::uint64_t k = 0; k < 3; ++k)
      EXPECT_EQ(w.take(), std::optional<std::uint64_t>(k));
    w.finish(0, ended(ScanEnd::kInputEnded, 20));
    w.finish(1, RangeEnd{ScanEnd::kInputEnded, 0, false, 0, false});
    w.finish(2, RangeEnd{ScanEnd::kInputEnded, 0, false, 0, true});
    EXPECT_EQ(w.take(), std::nullopt);
    const InOrderWriter::Result r = w.result();
    EXPECT_TRUE(r.complete && r.cut);
    EXPECT_EQ(r.consumed, 20u);
    EXPECT_FALSE(r.takenPastEnd);
  }
  {
    // Memory short: nothing is taken or written from then on, and the run is not complete.
    OutBuf out;
    InOrderWriter w(out, 10, 4, 100, 100, false, 7);
    EXPECT_EQ(w.take(), std::optional<std::uint64_t>(0));
    w.stopShort();
    EXPECT_EQ(w.take(), std::nullopt);
    w.listing(0).put("zero\n");
    w.finish(0, ended(ScanEnd::kInputEnded, 20));
    EXPECT_EQ(out.view(), "");
    EXPECT_FALSE(w.result().complete);
  }
  {
    // Listings offered to the output every 4 bytes: held while their range waits for the
    // turn, written at once while it holds it, before it is finished.
    OutBuf out;
    InOrderWriter w(out, 10, 4, 100, 4, false, 7);
    EXPECT_EQ(w.take(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(w.take(), std::optional<std::uint64_t>(1));
    w.listing(1).put("one, held\n");
    EXPECT_EQ(out.view(), "");
    w.listing(0).put("zero\n");
    EXPECT_EQ(out.view(), "zero\n");
    w.finish(0, ended(ScanEnd::kInputEnded, 20));
    EXPECT_EQ(out.view(), "zero\n");
    w.listing(1).put("then more\n");
    EXPECT_EQ(out.view(), "zero\none, held\nthen more\n");
    w.finish(1, ended(ScanEnd::kLexicalError, 30));
    EXPECT_EQ(out.view(), "zero\none, held\nthen more\n");
    EXPECT_EQ(w.result().consumed, 30u);
  }
  {
    // The last range written ends the run with the input.
    OutBuf out;
    InOrderWriter w(out, 2, 4, 100, 100, false, 7);
    EXPECT_EQ(w.take(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(w.take(), std::optional<std::uint64_t>(1));
    EXPECT_EQ(w.take(), std::nullopt);
    w.finish(1, ended(ScanEnd::kInputEnded, 50));
    w.finish(0, ended(ScanEnd::kInputEnded, 20));
    const InOrderWriter::Result r = w.result();
    EXPECT_TRUE(r.complete && !r.cut && !r.takenPastEnd);
    EXPECT_EQ(r.end, ScanEnd::kInputEnded);
    EXPECT_EQ(r.consumed, 50u);
  }
}

// A thread that cannot start, for lack of memory or of a system resource, at the first, a
// middle or the last start: fewer threads, or the caller's alone, and the same output; never a
// hang.
TEST(EveryCoreTest, ThreadsThatCannotStart) {
  const std::string text = statements(500, 3) + longLine(300) + statements(100, 4);
  const std::string expected = streamed(text, Mode::kListing);
  for (const Faults::Kind fault : {Faults::Kind::kMemory, Faults::Kind::kSystem}) {
    for (const unsigned at : {1u, 2u, 3u}) {
      Tuning tuning;
      tuning.rangeSize = 100;
      tuning.listingBudget = 200;
      Faults faults;
      faults.thread = at;
      faults.threadWith = fault;
      setFaults(faults);
      {
        Pool pool(4, tuning.pool);
        std::vector<int> seen(pool.capacity());
        pool.run([&seen](unsigned i) { ++seen[i]; });
        EXPECT_EQ(pool.size(), at);
        for (unsigned i = 0; i < seen.size(); ++i)
          EXPECT_EQ(seen[i], i < at ? 1 : 0) << "failing at " << at << ", thread " << i;
      }
      EveryCoreOutcome r{};
      const std::string got = everyCore(text, Mode::kListing, tuning, 4, &r);
      EXPECT_EQ(r.next, EveryCoreOutcome::Next::kDone) << "failing at " << at;
      EXPECT_EQ(firstDifference(got, expected), "") << "failing at " << at;
    }
  }
  setFaults(Faults());
}

// A pool stopped before any task, after one, and after many; the threads started by the first
// task, which each takes up at once, and each index run once a round.
TEST(PoolTest, RunsEveryIndexOnceARound) {
  const PoolTuning tuning;
  { const Pool unused(4, tuning); }
  {
    Pool once(4, tuning);
    once.run([](unsigned) {});
  }
  Pool pool(4, tuning);
  ASSERT_EQ(pool.capacity(), 4u);
  for (int round = 0; round < 50; ++round) {
    std::vector<int> seen(pool.capacity());
    pool.run([&seen](unsigned i) { ++seen[i]; });
    EXPECT_EQ(seen, std::vector<int>(pool.capacity(), 1));
    ASSERT_EQ(pool.size(), 4u);
  }
}

}  // namespace

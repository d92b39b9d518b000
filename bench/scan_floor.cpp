// The floor of a run on every core, for the benchmarks: the program's every-core path with the
// same ranges, pool, reads and scan, counting token kinds but tallying no lexeme and writing
// no listing or summary.
//
//   scan_floor [--times] FILE
//
// Prints the number of tokens of each kind up to the end or the first lexical error. With
// --times, also prints on standard error, in milliseconds from the start of the run: when the
// pool was made (its threads start with the first task), when the first and the last thread
// began its first range, and when the first and the last thread ended its last one.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/cpus.h"
#include "app/in_order.h"
#include "app/io.h"
#include "app/memory.h"
#include "app/output.h"
#include "app/pool.h"
#include "app/range_plan.h"
#include "app/tuning.h"
#include "scanner/block.h"
#include "scanner/grammar.h"
#include "token/kinds.h"

namespace {

using Clock = std::chrono::steady_clock;
using Counts = std::array<std::uint64_t, lexer::kKindCount>;

// The times of one thread, from the start of the run.
struct Times {
  double firstStart = -1;
  double lastEnd = -1;
};

double since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A range scanned to its end or its first error, its kinds counted.
ScanEnd scanRange(lexer::GuardedBuf& in, Counts& counts) {
  return lexer::withBlockCursor(in, [&counts](auto& cursor) {
    Counts local{};
    ScanEnd end;
    for (;;) {
      const lexer::BlockToken token = lexer::scanToken(cursor);
      if (lexer::endsRun(token.type())) {
        if (token.type() == Token::DONE) {
          end = cursor.readFailed() ? ScanEnd::kReadFailed : ScanEnd::kInputEnded;
        } else {
          ++local[static_cast<std::size_t>(token.type())];
          end = ScanEnd::kLexicalError;
        }
        break;
      }
      ++local[static_cast<std::size_t>(token.type())];
    }
    for (std::size_t k = 0; k < counts.size(); ++k)
      counts[k] += local[k];
    return end;
  });
}

struct Worker {
  Worker(int fd, std::uint64_t fileEnd, const Tuning& t) : in(fd, t.blockSize, fileEnd) {}
  RangeInBuf in;
  Counts counts{};
  Times times;
};

// The run, as the program's on `threads` threads in counts mode. Ranges after a lexical
// error count too: the program's stop there is no part of the floor.
Counts run(int fd, std::uint64_t size, const Tuning& tuning, unsigned threads, bool times) {
  const Clock::time_point t0 = Clock::now();
  const EveryCoreHeap heap(threads);
  Pool pool(threads, tuning.pool);
  const double started = since(t0);
  const RangePlan plan(0, size, tuning, pool.capacity());
  OutBuf out;
  InOrderWriter writer(out, plan.count(),
                       std::max<std::size_t>(pool.capacity() + 2, tuning.countsWindow), 1, 1, false,
                       0);
  std::vector<std::unique_ptr<Worker>> workers(pool.capacity());
  pool.run([&](unsigned index) {
    workers[index] = std::make_unique<Worker>(fd, size, tuning);
    Worker& w = *workers[index];
    while (const std::optional<std::uint64_t> k = writer.take()) {
      if (w.times.firstStart < 0) w.times.firstStart = since(t0);
      plan.start(w.in, *k);
      const ScanEnd end = scanRange(w.in, w.counts);
      writer.finish(*k, {end == ScanEnd::kLexicalError ? ScanEnd::kInputEnded : end, w.in.error(),
                         w.in.started(), w.in.started() ? w.in.consumed() : 0, w.in.cut()});
      w.times.lastEnd = since(t0);
    }
  });
  Counts counts{};
  std::vector<Times> all;
  for (const std::unique_ptr<Worker>& w : workers) {
    for (std::size_t k = 0; k < counts.size(); ++k)
      counts[k] += w->counts[k];
    if (w->times.firstStart >= 0) all.push_back(w->times);
  }
  if (times && !all.empty()) {
    auto by = [&](double Times::*field) {
      return std::minmax_element(all.begin(), all.end(), [&](const Times& a, const Times& b) {
        return a.*field < b.*field;
      });
    };
    const auto [firstStart, lastStart] = by(&Times::firstStart);
    const auto [firstEnd, lastEnd] = by(&Times::lastEnd);
    std::fprintf(stderr,
                 "threads %u, ranges %llu: pool started %.3f ms, first ranges began %.3f to "
                 "%.3f ms, last ranges ended %.3f to %.3f ms\n",
                 pool.size(), static_cast<unsigned long long>(plan.count()), started,
                 firstStart->firstStart, lastStart->firstStart, firstEnd->lastEnd,
                 lastEnd->lastEnd);
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  const bool times = argc == 3 && std::strcmp(argv[1], "--times") == 0;
  if (argc != 2 && !times) {
    std::fprintf(stderr, "usage: scan_floor [--times] FILE\n");
    return 2;
  }
  const char* name = argv[argc - 1];
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::perror(name);
    return 1;
  }
  const Tuning tuning = tuningOfThisRun();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const unsigned cpus = tuning.threads != 0 ? tuning.threads : usableCpus();
  const auto threads = static_cast<unsigned>(
      std::min<std::uint64_t>(cpus, size / std::max<std::uint64_t>(tuning.rangeSize, 1) + 1));
  Counts counts{};
  // On a thread of its own, as the program's run.
  if (!runApart([&] { counts = run(fd, size, tuning, std::max(threads, 2u), times); },
                tuning.pool)) {
    std::fputs("scan_floor: cannot start a thread\n", stderr);
    return 1;
  }
  for (std::size_t k = 0; k < counts.size(); ++k) {
    if (counts[k] != 0) {
      std::printf("%.*s:%llu\n", static_cast<int>(lexer::kKinds[k].name.size()),
                  lexer::kKinds[k].name.data(), static_cast<unsigned long long>(counts[k]));
    }
  }
  return 0;
}

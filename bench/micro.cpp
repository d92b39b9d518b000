// Micro-benchmarks: the scanner alone and the lexeme tally alone, on generated source.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/tally.h"
#include "bench/generator.h"
#include "scanner/block.h"
#include "scanner/classify.h"
#include "scanner/scanner.h"
#include "token/kinds.h"

namespace {

// Built on the first call and kept for the life of the process, so the benchmarks that read it
// share one text and none pays for it in its timed loop. The size asked for is 4 << 20 = 4194304
// bytes, and the fixed seed 1 keeps runs comparable.
const std::string& source() {
  static const std::string text = [] {
    gen::StringOut out;
    gen::realistic(out, 4u << 20, 1);
    return out.text;
  }();
  return text;
}

// The guarded scan with the vector run loops (1), where the processor has them, and with the
// byte loops (0).
void BM_ScannerGuarded(benchmark::State& state) {
  const std::string& text = source();
  // The choice of scan holds for the whole process, so it is made before timing starts and set
  // back to the vector scan afterwards; otherwise the benchmarks after Arg(0) would run on the
  // byte loops too.
  lexer::useVectorScan(state.range(0) != 0);
  for (auto _ : state) {
    // A scan uses up its input, so each iteration makes a new buffer, and making it counts in the
    // time.
    lexer::GuardedString buf(text);
    std::size_t n = 0;
    lexer::withBlockCursor(buf, [&n](auto& cursor) {
      // The token that ends the run is not counted. A lexical error ends it as well as the end of
      // input.
      while (!lexer::endsRun(lexer::scanToken(cursor).type()))
        ++n;
    });
    // Makes the count observable, so that the compiler cannot drop the work behind it.
    benchmark::DoNotOptimize(n);
  }
  lexer::useVectorScan(true);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ScannerGuarded)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The text scanner on the text in memory, with the vector scan (1) and with the byte loops (0).
void BM_ScannerText(benchmark::State& state) {
  const std::string& text = source();
  lexer::useVectorScan(state.range(0) != 0);
  for (auto _ : state) {
    lexer::Scanner scanner(text);
    std::size_t n = 0;
    while (!lexer::endsRun(scanner.next().type))
      ++n;
    benchmark::DoNotOptimize(n);
  }
  lexer::useVectorScan(true);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ScannerText)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Here the scanner reads through a std::stringbuf, whose copy of the whole text is made anew, and
// timed, in each iteration.
void BM_ScannerStringbuf(benchmark::State& state) {
  const std::string& text = source();
  for (auto _ : state) {
    std::stringbuf buf(text);
    lexer::Scanner scanner(buf);
    std::size_t n = 0;
    while (!lexer::endsRun(scanner.next().type))
      ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ScannerStringbuf)->Unit(benchmark::kMillisecond);

// The library's scanner on a file, through std::filebuf, with (1) and without (0) lines.
void BM_ScannerFilebuf(benchmark::State& state) {
  const std::string& text = source();
  // A writable array, because mkstemp replaces the X's in place with the name it picked.
  char path[] = "/tmp/lexer-bench-XXXXXX";
  const int fd = mkstemp(path);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes it
  // before the loop opens the file for reading.
  std::ofstream(path, std::ios::binary) << text;
  for (auto _ : state) {
    std::filebuf buf;
    buf.open(path, std::ios::in | std::ios::binary);
    lexer::Scanner scanner(buf, state.range(0) != 0);
    std::size_t n = 0;
    while (!lexer::endsRun(scanner.next().type))
      ++n;
    benchmark::DoNotOptimize(n);
  }
  close(fd);
  std::remove(path);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ScannerFilebuf)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GetTokenIstream(benchmark::State& state) {
  const std::string& text = source();
  for (auto _ : state) {
    std::istringstream in(text);
    std::size_t n = 0;
    while (!lexer::endsRun(getToken(in).getType()))
      ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_GetTokenIstream)->Unit(benchmark::kMillisecond);

// The classification of 256 KiB in one window, as a block is classified, on realistic input
// (0), string-heavy lines (1) and 70% comment lines (2).
void BM_Classify(benchmark::State& state) {
  if (!lexer::vectorScanSupported()) {
    state.SkipWithError("no vector scan on this processor");
    return;
  }
  constexpr std::size_t kBytes = std::size_t{256} << 10;
  gen::StringOut out;
  if (state.range(0) == 0) gen::realistic(out, kBytes, 1);
  if (state.range(0) == 1) gen::strings(out, kBytes, 1);
  if (state.range(0) == 2) gen::commented(out, kBytes, 70, 1);
  // Cuts the text or fills it with newlines to exactly kBytes, the number that the memcpy below
  // reads.
  out.text.resize(kBytes, '\n');
  constexpr std::size_t kChunks = kBytes / lexer::kChunk;
  std::vector<lexer::ChunkStops> stops(kChunks + 1);
  // A std::string promises no such alignment for its bytes. Each Chunk is exactly kChunk bytes, so
  // the vector's elements form one gapless, aligned run.
  struct alignas(lexer::kChunk) Chunk {
    char bytes[lexer::kChunk];
  };
  std::vector<Chunk> text(kChunks);
  std::memcpy(text.data(), out.text.data(), kBytes);
  for (auto _ : state) {
    lexer::classifyChunks(text.data()->bytes, 0, kChunks, 0, kBytes, stops.data());
    benchmark::DoNotOptimize(stops.data());
    // Treats memory as read here, so the stores into stops must be made in each iteration.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBytes));
}
BENCHMARK(BM_Classify)->Arg(0)->Arg(1)->Arg(2);

// Copies the lexemes out, since a token's view into the block need not outlast the cursor's move
// to another. Repeats stay, in source order, so the tally meets the text's own frequencies.
std::vector<std::string> lexemes() {
  lexer::GuardedString buf(source());
  std::vector<std::string> out;
  lexer::withBlockCursor(buf, [&out](auto& cursor) {
    for (lexer::BlockToken t = lexer::scanToken(cursor); !lexer::endsRun(t.type());
         t = lexer::scanToken(cursor)) {
      if (lexer::isTallied(t.type())) out.emplace_back(t.lexeme());
    }
  });
  return out;
}

// Each iteration fills a tally that starts empty, so its growth is timed along with the probes.
void tallyAll(benchmark::State& state, const std::vector<std::string>& words) {
  for (auto _ : state) {
    LexemeTally tally;
    for (const std::string& w : words)
      tally.add(w);
    benchmark::DoNotOptimize(tally.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(words.size()));
}

// The library may call this function several times while it settles the iteration count; the
// static list is scanned out only once.
void BM_TallyRealistic(benchmark::State& state) {
  static const std::vector<std::string> words = lexemes();
  tallyAll(state, words);
}
BENCHMARK(BM_TallyRealistic)->Unit(benchmark::kMillisecond);

// No word repeats, so every add inserts: Arg(1000) gives v0 to v999.
void BM_TallyDistinct(benchmark::State& state) {
  std::vector<std::string> words;
  for (std::int64_t i = 0; i < state.range(0); ++i)
    words.push_back("v" + std::to_string(i));
  tallyAll(state, words);
}
BENCHMARK(BM_TallyDistinct)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it stands outside the unnamed namespace.
BENCHMARK_MAIN();

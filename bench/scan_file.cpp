// The library's scanners on a file, for timing them as whole processes against the program:
//
//   scan_file text|text-lines|stream|stream-lines FILE
//
// "text" maps the file and scans it in memory; "stream" scans a std::filebuf on it; "-lines"
// tracks lines. Prints the number of tokens before the end or the first error, and, on
// standard error, the time the scan took after the file was mapped or opened.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lexer/scanner.h>

namespace {

std::size_t countTokens(lexer::Scanner& scanner) {
  std::size_t n = 0;
  for (lexer::ScannedToken t = scanner.next();
       t.type != lexer::Token::DONE && t.type != lexer::Token::ERR; t = scanner.next())
    ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: scan_file text|text-lines|stream|stream-lines FILE\n");
    return 2;
  }
  const std::string mode = argv[1];
  const bool lines = mode == "text-lines" || mode == "stream-lines";
  const bool text = mode == "text" || mode == "text-lines";
  if (!lines && mode != "text" && mode != "stream") {
    std::fprintf(stderr, "scan_file: no mode %s\n", argv[1]);
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  std::size_t n = 0;
  Clock::time_point start;
  if (text) {
    const int fd = open(argv[2], O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
      std::perror(argv[2]);
      return 1;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map =
        size == 0 ? nullptr : mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) {
      std::perror(argv[2]);
      return 1;
    }
    start = Clock::now();
    lexer::ScanOptions options;
    options.trackLines = lines;
    lexer::Scanner scanner(std::string_view(static_cast<const char*>(map), size), options);
    n = countTokens(scanner);
  } else {
    std::filebuf file;
    if (file.open(argv[2], std::ios::in | std::ios::binary) == nullptr) {
      std::perror(argv[2]);
      return 1;
    }
    start = Clock::now();
    lexer::Scanner scanner(file, lines);
    n = countTokens(scanner);
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  std::printf("%zu tokens\n", n);
  std::fprintf(stderr, "%s: %.3f s\n", mode.c_str(), took.count());
  return 0;
}

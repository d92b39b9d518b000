// Writes benchmark inputs to standard output:
//   gen realistic MIB [SEED]  source text in the language: declarations, assignments, prints,
//                             comments and indentation, names with Zipf-like frequencies
//   gen distinct COUNT        COUNT identifiers, all different
//   gen identifier MIB        one identifier of MIB mebibytes
//   gen comments MILLIONS     MILLIONS comment lines, then one statement
//   gen cutstring MIB         a string constant of MIB mebibytes cut by the end of input
//   gen commented MIB PERCENT PERCENT lines in a hundred comments of 3 to 14 words, the
//                             others short statements
//   gen strings MIB           assignments of string constants of 1 to 12 words
//   gen numbered COUNT        the identifiers v1 to vCOUNT, one a line
#include <cstdlib>
#include <string>

#include "bench/generator.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: gen realistic|distinct|identifier|comments|cutstring|commented|strings|"
                 "numbered N [SEED|PERCENT]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::uint64_t n = std::strtoull(argv[2], nullptr, 10);
  gen::FileOut out;
  if (mode == "realistic") {
    gen::realistic(out, n << 20, argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1);
  } else if (mode == "distinct") {
    gen::distinct(out, n);
  } else if (mode == "identifier") {
    gen::repeatByte(out, "", 'a', n, ";\n");
  } else if (mode == "comments") {
    gen::comments(out, n);
  } else if (mode == "cutstring") {
    gen::repeatByte(out, "x = \"", 's', n, "");
  } else if (mode == "commented") {
    gen::commented(out, n << 20,
                   argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 70, 1);
  } else if (mode == "strings") {
    gen::strings(out, n << 20, 1);
  } else if (mode == "numbered") {
    gen::numbered(out, n);
  } else {
    std::fprintf(stderr, "gen: unknown mode %s\n", mode.c_str());
    return 2;
  }
  return 0;
}

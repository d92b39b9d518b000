// Loads nothing by hand: links the plugin, and asks it to count the tokens of its argument.
#include <cstdio>

extern "C" int countTokens(const char* text);

int main(int argc, char** argv) {
  std::printf("%d\n", countTokens(argc > 1 ? argv[1] : ""));
  return 0;
}

// A shared object with the static scanner library linked into it, as a plugin or a language
// binding would have it.
#include <sstream>
#include <string>

#include <lexer/scanner.h>

extern "C" int countTokens(const char* text) {
  std::stringbuf buf{std::string(text)};
  lexer::Scanner scanner(buf);
  int n = 0;
  for (const lexer::ScannedToken& t : scanner) {
    (void)t;
    ++n;
  }
  return n;
}

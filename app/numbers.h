#ifndef LEXER_APP_NUMBERS_H
#define LEXER_APP_NUMBERS_H

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

// Reads `text` as a decimal number of type T: digits only, no sign, no spaces, in range. False,
// with `value` unchanged, otherwise.
template <typename T>
bool parseNumber(std::string_view text, T& value) {
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, n);
  if (text.empty() || r.ec != std::errc() || r.ptr != end || n > std::numeric_limits<T>::max()) {
    return false;
  }
  value = static_cast<T>(n);
  return true;
}

// Calls apply(name, value) for each item "name=value" of the comma-separated `settings`, up to
// the first for which it returns false. False if that happened, or an item has no "=".
template <typename Apply>
bool forEachSetting(std::string_view settings, Apply&& apply) {
  while (!settings.empty()) {
    const std::size_t comma = settings.find(',');
    const std::string_view item = settings.substr(0, comma);
    settings = comma == std::string_view::npos ? std::string_view() : settings.substr(comma + 1);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos || !apply(item.substr(0, eq), item.substr(eq + 1))) {
      return false;
    }
  }
  return true;
}

#endif

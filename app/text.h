#ifndef LEXER_APP_TEXT_H
#define LEXER_APP_TEXT_H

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

// Calls f(piece) for each piece of `text` between separators `sep`, empty ones included, up
// to the first for which it returns false. False if that happened.
template <typename F>
bool forEachPiece(std::string_view text, char sep, F&& f) {
  for (std::size_t from = 0;;) {
    const std::size_t to = text.find(sep, from);
    if (!f(text.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from))) {
      return false;
    }
    if (to == std::string_view::npos) return true;
    from = to + 1;
  }
}

// Calls apply(name, value) for each item "name=value" of the comma-separated `settings`, up to
// the first for which it returns false. False if that happened, or an item has no "=". The
// empty text has no items.
template <typename Apply>
bool forEachSetting(std::string_view settings, Apply&& apply) {
  return settings.empty() || forEachPiece(settings, ',', [&](std::string_view item) {
           const std::size_t eq = item.find('=');
           return eq != std::string_view::npos && apply(item.substr(0, eq), item.substr(eq + 1));
         });
}

// Applies `settings` to a copy of `target` item by item, with apply(name, value, copy), and
// keeps the copy if every item applied. False, with `target` unchanged, otherwise.
template <typename T, typename Apply>
bool applySettings(std::string_view settings, T& target, Apply&& apply) {
  T copy = target;
  if (!forEachSetting(settings, [&](std::string_view name, std::string_view value) {
        return apply(name, value, copy);
      })) {
    return false;
  }
  target = copy;
  return true;
}

#endif

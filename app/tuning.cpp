#include "app/tuning.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "scanner/classify.h"

namespace {

template <typename T>
bool parseNumber(std::string_view text, T& value) {
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, n);
  if (r.ec != std::errc() || r.ptr != end || n > std::numeric_limits<T>::max()) return false;
  value = static_cast<T>(n);
  return true;
}

bool isPowerOfTwo(std::size_t n) {
  return n > 0 && (n & (n - 1)) == 0;
}

bool applyOne(std::string_view name, std::string_view value, Tuning& t) {
  if (name == "block") return parseNumber(value, t.blockSize) && t.blockSize > 0;
  if (name == "output") return parseNumber(value, t.outputSize) && t.outputSize > 0;
  if (name == "from") return parseNumber(value, t.everyCoreFrom);
  if (name == "range") return parseNumber(value, t.rangeSize) && t.rangeSize > 0;
  if (name == "listing") return parseNumber(value, t.listingBudget);
  if (name == "window") return parseNumber(value, t.countsWindow);
  if (name == "drain") return parseNumber(value, t.drainAt);
  if (name == "tally-slots") return parseNumber(value, t.tallySlots) && isPowerOfTwo(t.tallySlots);
  if (name == "slots") return parseNumber(value, t.localSlots) && isPowerOfTwo(t.localSlots);
  if (name == "shards") return parseNumber(value, t.shards) && t.shards > 0;
  if (name == "piece") return parseNumber(value, t.summaryPiece) && t.summaryPiece > 0;
  if (name == "threads") return parseNumber(value, t.threads);
  if (name == "stack") return parseNumber(value, t.stackSize);
  if (name == "spin") return parseNumber(value, t.spinNanos);
  if (name == "spare") return parseNumber(value, t.spareAddressSpace);
  if (name == "scalar" || name == "check") {
    unsigned on = 0;
    if (!parseNumber(value, on) || on > 1) return false;
    (name == "scalar" ? t.scalarScan : t.checkAddressSpace) = on == 1;
    return true;
  }
  if (name == "fail-thread") {
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos || !parseNumber(value.substr(0, colon), t.failThread)) {
      return false;
    }
    const std::string_view how = value.substr(colon + 1);
    if (how == "memory") {
      t.failThreadWith = Tuning::Fault::kMemory;
    } else if (how == "system") {
      t.failThreadWith = Tuning::Fault::kSystem;
    } else {
      return false;
    }
    return true;
  }
  return false;
}

}  // namespace

bool applyTuning(std::string_view settings, Tuning& tuning) {
  Tuning t = tuning;
  while (!settings.empty()) {
    const std::size_t comma = settings.find(',');
    const std::string_view item = settings.substr(0, comma);
    settings = comma == std::string_view::npos ? std::string_view() : settings.substr(comma + 1);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos || !applyOne(item.substr(0, eq), item.substr(eq + 1), t)) {
      return false;
    }
  }
  tuning = t;
  return true;
}

Tuning tuningOfThisRun() {
  Tuning t;
  if (const char* v = std::getenv("LEXER_TUNING")) applyTuning(v, t);
  lexer::useVectorScan(!t.scalarScan);
  return t;
}

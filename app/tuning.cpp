/*
 * Turns setting text into a Tuning and passes the process-wide values on to the scanner and the
 * token loop. Each name=value item goes through applyOne() into a copy, which replaces the
 * caller's Tuning only once every item has passed. A run starts from the defaults, so a list that
 * is refused leaves all of them in force.
 */
#include "app/tuning.h"

#include <cstdlib>

#include "app/faults.h"
#include "app/text.h"
#include "app/token_loop.h"
#include "scanner/classify.h"

namespace {

// n & (n - 1) clears the lowest set bit: 8 & 7 is 0, but 12 & 11 is 8. Zero would pass that test
// too, hence n > 0.
bool isPowerOfTwo(std::size_t n) {
  return n > 0 && (n & (n - 1)) == 0;
}

// May return false with `t` already changed: for block=0, parseNumber() stores the 0 before the
// range check refuses it. Callers must therefore pass a copy they can drop.
bool applyOne(std::string_view name, std::string_view value, Tuning& t) {
  if (name == "block") return parseNumber(value, t.blockSize) && t.blockSize > 0;
  if (name == "output") return parseNumber(value, t.outputSize) && t.outputSize > 0;
  if (name == "pipe") return parseNumber(value, t.pipeSize);
  if (name == "from") return parseNumber(value, t.everyCoreFrom);
  if (name == "range") return parseNumber(value, t.rangeSize) && t.rangeSize > 0;
  if (name == "tail") return parseNumber(value, t.tailPerThread);
  if (name == "floor") return parseNumber(value, t.tailFloor) && t.tailFloor > 0;
  if (name == "listing") return parseNumber(value, t.listingBudget);
  if (name == "chunk") return parseNumber(value, t.listingChunk) && t.listingChunk > 0;
  if (name == "window") return parseNumber(value, t.countsWindow);
  if (name == "local") return parseNumber(value, t.localLexemes);
  if (name == "tally-slots") return parseNumber(value, t.tallySlots) && isPowerOfTwo(t.tallySlots);
  if (name == "huge") return parseNumber(value, t.tallyHugeFrom);
  if (name == "ahead") return parseNumber(value, t.lookAheadFrom);
  if (name == "slots") return parseNumber(value, t.localSlots) && isPowerOfTwo(t.localSlots);
  if (name == "shards") return parseNumber(value, t.shards) && t.shards > 0;
  if (name == "piece") return parseNumber(value, t.summaryPiece) && t.summaryPiece > 0;
  if (name == "threads") return parseNumber(value, t.threads);
  if (name == "stack") return parseNumber(value, t.pool.stackSize);
  if (name == "spare") return parseNumber(value, t.spareAddressSpace);
  if (name == "stretch") return parseNumber(value, t.firstStretch) && t.firstStretch > 0;
  if (name == "scalar" || name == "check") {
    unsigned on = 0;
    if (!parseNumber(value, on) || on > 1) return false;
    (name == "scalar" ? t.scalarScan : t.checkAddressSpace) = on == 1;
    return true;
  }
  // An unknown name fails the whole list, including the items before it.
  return false;
}

}  // namespace

bool applyTuning(std::string_view settings, Tuning& tuning) {
  return applySettings(settings, tuning, applyOne);
}

Tuning tuningOfThisRun() {
  Tuning t;
  if (const char* v = std::getenv("LEXER_TUNING")) applyTuning(v, t);
  Faults f;
  if (const char* v = std::getenv("LEXER_FAULTS"); v != nullptr && applyFaults(v, f)) setFaults(f);
  // These setters run even when no variable is set, so the defaults are handed on as well.
  lexer::useVectorScan(!t.scalarScan);
  lexer::useFirstStretch(t.firstStretch);
  useLookAheadFrom(t.lookAheadFrom);
  return t;
}

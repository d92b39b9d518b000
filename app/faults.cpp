/*
 * Keeps one process-wide set of injected failures and parses its settings text, handing each name
 * and value to applyOne.
 */
#include "app/faults.h"

#include "app/text.h"

namespace {

// Read without a lock, so setFaults must not overlap a faults() call on another thread.
Faults current;

// False can leave f partly changed: "thread" with "3:disk" stores 3 in f.thread before the kind is
// rejected.
bool applyOne(std::string_view name, std::string_view value, Faults& f) {
  if (name == "merge") {
    f.merge = value == "memory";
    return f.merge;
  }
  if (name == "summaries") {
    f.summaries = value == "memory";
    return f.summaries;
  }
  if (name == "cut") return parseNumber(value, f.cutAt);
  if (name == "short") return parseNumber(value, f.shortAt);
  if (name == "thread") {
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos || !parseNumber(value.substr(0, colon), f.thread)) {
      return false;
    }
    const std::string_view how = value.substr(colon + 1);
    if (how == "memory") {
      f.threadWith = Faults::Kind::kMemory;
    } else if (how == "system") {
      f.threadWith = Faults::Kind::kSystem;
    } else {
      return false;
    }
    return true;
  }
  return false;
}

}  // namespace

const Faults& faults() {
  return current;
}

void setFaults(const Faults& f) {
  current = f;
}

bool applyFaults(std::string_view settings, Faults& faults) {
  return applySettings(settings, faults, applyOne);
}

/*
 * Holds the process-wide look-ahead threshold in one relaxed atomic, so it can be set and read
 * without a lock.
 */
#include "app/token_loop.h"

#include <atomic>

#include "app/tuning.h"

namespace {

std::atomic<std::size_t> lookAheadAt{Tuning{}.lookAheadFrom};

}  // namespace

void useLookAheadFrom(std::size_t lexemes) {
  lookAheadAt.store(lexemes, std::memory_order_relaxed);
}

std::size_t lookAheadFrom() {
  return lookAheadAt.load(std::memory_order_relaxed);
}

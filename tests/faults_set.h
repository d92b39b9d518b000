#ifndef LEXER_TESTS_FAULTS_SET_H
#define LEXER_TESTS_FAULTS_SET_H

#include "app/faults.h"

// The faults of the process for as long as it lives; none again after.
class FaultsSet {
 public:
  explicit FaultsSet(const Faults& f) { setFaults(f); }
  ~FaultsSet() { setFaults(Faults()); }
  FaultsSet(const FaultsSet&) = delete;
  FaultsSet& operator=(const FaultsSet&) = delete;
};

#endif

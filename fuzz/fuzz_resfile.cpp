/*
 * Each fuzzer input goes through runOne to the resource-file check.
 */
#include "fuzz/checks.h"
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  return fuzzcheck::runOne(fuzzcheck::resFile, d, n);
}

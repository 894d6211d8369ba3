// Fuzz target: arbitrary facts and events through NormalizeFact and FactFromLogEvent. Any
// coverage-guided engine can drive it; `make test` runs it through fuzz_main.cpp.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "world/fact_generator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string failed = corvane::world::testing::CheckFactProperties({data, size});
  if (!failed.empty()) {
    std::fprintf(stderr, "world fuzz: %s\n", failed.c_str());
    std::abort();
  }
  return 0;
}

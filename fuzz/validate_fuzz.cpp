// validate::Config on arbitrary documents: `valid` agrees with the errors, no message is
// empty, and validating the normalised document gives the same answer, since validation
// reads a normalised copy anyway. Inputs above kMaxInput are skipped: a document of that
// size, any list of alike entries included, validates well within the run's time limit
// (scripts/fuzz), and a longer one only makes each run slower.
#include <string>

#include "check.h"
#include "config/codec.h"
#include "config/normalize.h"
#include "router/validate/validate.h"
#include "validate_check.h"

namespace {
constexpr size_t kMaxInput = 64 << 10;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  auto decoded = corvane::config::DecodeLenient(corvane::fuzz::AsText(data, size));
  if (!decoded) return 0;
  corvane::fuzz::CheckValidation(*decoded, /*compare_normalized=*/true);
  return 0;
}

/*
 * Validates a configuration, requires that the answer agrees with its own fields, and on request
 * compares it with the answer for the normalised copy.
 */
#include "validate_check.h"

#include <string>

#include "check.h"
#include "config/normalize.h"
#include "router/validate/validate.h"

namespace corvane::fuzz {
namespace {

// One line per message, errors before warnings, as readable text for a mismatch. It leaves out
// `valid`; the comparison is made on the results themselves.
std::string Joined(const validate::Result& r) {
  std::string text;
  for (const auto& e : r.errors) text.append("error: ").append(e).append("\n");
  for (const auto& w : r.warnings) text.append("warning: ").append(w).append("\n");
  return text;
}

}  // namespace

void CheckValidation(const config::Config& config, bool compare_normalized) {
  const validate::Result result = validate::Config(config);
  Require(result.valid == result.errors.empty(), "valid exactly when there is no error");
  for (const auto& e : result.errors) Require(!e.empty(), "no error message is empty");
  for (const auto& w : result.warnings) Require(!w.empty(), "no warning message is empty");
  if (!compare_normalized) return;
  const validate::Result normalized = validate::Config(config::Normalize(config));
  if (normalized != result) {
    Fail("the normalised document validates alike", WantGot(Joined(result), Joined(normalized)));
  }
}

}  // namespace corvane::fuzz

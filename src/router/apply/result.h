// The record of one plan run: its mode, times and one record per step reached, as the
// executor returns it and the API writes it. Plain values with their JSON keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::apply {

// "dry-run" (nothing on the host is touched) or "linux"; an executor holding any other
// text refuses every plan.
using Mode = std::string;
inline constexpr std::string_view kModeDryRun = "dry-run";
inline constexpr std::string_view kModeLinux = "linux";

// Step statuses.
inline constexpr std::string_view kStatusPlanned = "planned";    // dry-run
inline constexpr std::string_view kStatusApplied = "applied";    // the applier succeeded
inline constexpr std::string_view kStatusFailed = "failed";      // stopped the run
inline constexpr std::string_view kStatusDegraded = "degraded";  // failed; the run went on
inline constexpr std::string_view kStatusSkipped = "skipped";    // after the run stopped

struct StepResult {
  std::string step_id;  // as written in the plan
  std::string domain;
  std::string action;
  std::string status;
  base::Time started_at;  // UTC
  base::Time finished_at;
  int64_t duration_ms = 0;
  std::string message;  // cleaned; left out of JSON when empty

  bool operator==(const StepResult&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("step_id", &StepResult::step_id),
                      F("domain", &StepResult::domain),
                      F("action", &StepResult::action),
                      F("status", &StepResult::status),
                      F("started_at", &StepResult::started_at),
                      F("finished_at", &StepResult::finished_at),
                      F("duration_ms", &StepResult::duration_ms),
                      F("message", &StepResult::message, json::kOmitEmpty)};
  }
};

struct Result {
  Mode mode;  // the executor's, as held (also an unsupported one)
  base::Time started_at;
  base::Time finished_at;
  int64_t duration_ms = 0;
  // Plan order. Execute always gives a list ([] in JSON); SanitizeResult gives none (null)
  // for a result without step records.
  std::optional<std::vector<StepResult>> steps;

  bool operator==(const Result&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("mode", &Result::mode), F("started_at", &Result::started_at),
                      F("finished_at", &Result::finished_at),
                      F("duration_ms", &Result::duration_ms), F("steps", &Result::steps)};
  }
};

// Whole milliseconds from `start` to `end`, truncated toward zero; 0 when either is the
// zero time or the difference is negative (a clock stepped back).
[[nodiscard]] int64_t DurationMillis(base::Time start, base::Time end);

// A copy whose step messages are cleaned once more (see SanitizeStepMessage); everything else
// is copied as it is. `result` is not changed.
[[nodiscard]] Result SanitizeResult(const Result& result);

// The step-text cleaning of every message a run produces: trimmed, line breaks and tabs
// turned into blanks and every run of white space collapsed into one blank, each
// secret-looking assignment (password, passwd, secret, token, api key, private key,
// preshared key, credential, credentials, in any case) replaced by the key as written and
// "=[redacted]", then cut to 512 code points. Thread-safe.
[[nodiscard]] std::string SanitizeStepMessage(std::string_view text);

// A step id as messages show it: cleaned, "unnamed-step" when that leaves nothing, cut to
// its first 128 code points.
[[nodiscard]] std::string SafeStepID(std::string_view id);

}  // namespace corvane::apply

/*
 * Computes run times in whole milliseconds and copies run records with their step messages
 * cleaned.
 */
#include "router/apply/result.h"

#include <chrono>

namespace corvane::apply {

int64_t DurationMillis(base::Time start, base::Time end) {
  if (start.IsZero() || end.IsZero()) return 0;
  // The cast drops the fraction before the sign is tested: 1.9 ms gives 1, and -0.4 ms is already
  // 0 here.
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(end.Sub(start)).count();
  return ms < 0 ? 0 : ms;
}

Result SanitizeResult(const Result& result) {
  Result out;
  out.mode = result.mode;
  out.started_at = result.started_at;
  out.finished_at = result.finished_at;
  out.duration_ms = result.duration_ms;
  if (!result.steps || result.steps->empty()) return out;
  out.steps.emplace();
  out.steps->reserve(result.steps->size());
  for (const StepResult& step : *result.steps) {
    StepResult copy = step;
    copy.message = SanitizeStepMessage(step.message);
    out.steps->push_back(std::move(copy));
  }
  return out;
}

}  // namespace corvane::apply

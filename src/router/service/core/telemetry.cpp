// The last recorded plan execution and the apply part of the observability report.

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "observability/metrics/report.h"
#include "router/service/core/telemetry.h"

namespace corvane::service {

void ExecutionTelemetry::RecordExecution(std::string_view action, const apply::Result& result) {
  // The copy is made before the lock: mu_ is held only to swap the fields.
  std::optional<apply::Result> copy = result;
  std::string action_copy(action);
  std::unique_lock lock(mu_);
  last_execution_.swap(copy);
  last_execution_action_.swap(action_copy);
}

metrics::ApplyMetrics ExecutionTelemetry::ApplyMetrics(
    const metrics::ApplyMetrics& counters) const {
  metrics::ApplyMetrics out;
  out.total_applies = counters.total_applies;
  out.failed_applies = counters.failed_applies;
  out.total_rollbacks = counters.total_rollbacks;
  out.failed_rollbacks = counters.failed_rollbacks;
  std::shared_lock lock(mu_);
  if (!last_execution_) return out;
  out.last_action = last_execution_action_;
  out.last_duration_ms = last_execution_->duration_ms;
  if (last_execution_->steps) {
    const auto& steps = *last_execution_->steps;
    out.last_step_count = static_cast<int64_t>(steps.size());
    for (const auto& step : steps) {
      if (step.status == apply::kStatusFailed) ++out.last_failed_step_count;
    }
  }
  return out;
}

}  // namespace corvane::service

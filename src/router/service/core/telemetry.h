// The last plan execution the service recorded, for the apply part of the observability
// report.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "router/apply/result.h"

namespace corvane::metrics {
struct ApplyMetrics;
}  // namespace corvane::metrics

namespace corvane::service {

// Safe from any thread; its lock is a leaf, held only to swap or read the fields.
class ExecutionTelemetry {
 public:
  // Keeps its own copy of `result` as the last execution.
  void RecordExecution(std::string_view action, const apply::Result& result);
  // The caller's four counters, with the last recorded execution's action, duration, step
  // count and count of "failed" steps (all empty before the first).
  [[nodiscard]] metrics::ApplyMetrics ApplyMetrics(const metrics::ApplyMetrics& counters) const;

 private:
  mutable std::shared_mutex mu_;
  std::optional<apply::Result> last_execution_;  // guarded by mu_
  std::string last_execution_action_;            // guarded by mu_
};

}  // namespace corvane::service

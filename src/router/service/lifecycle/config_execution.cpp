// The one road by which a whole-configuration plan reaches the executor, with the memory of
// the restarting steps it put on the host, the memory of which pending live apply this
// process put on the host, and the stored record of where live executions were heading.

#include <utility>

#include "base/format.h"
#include "router/apply/executor.h"
#include "router/compile/plan.h"
#include "router/service/core/execution_lock.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/steps_in_force.h"
#include "router/service/wan/wan.h"
#include "router/store/config_record.h"
#include "router/store/config_store.h"

namespace corvane::service {

apply::Execution Lifecycle::ExecuteConfigPlan(const base::Context& ctx,
                                              const compile::ApplyPlan& plan) {
  // Never beside a runtime plan of the WAN health task; what such a plan installed is
  // overwritten now, so its bookkeeping is reset before the task can run another.
  const ExecutionLock::Turn turn = execution_->ForConfiguration();
  apply::Execution run = deps_.executor->Execute(ctx, plan);
  wan_.ResetWANRuntimeView();
  if (run.error) {
    steps_in_force_->Forget();
  } else {
    steps_in_force_->Executed(plan);
  }
  return run;
}

base::Status Lifecycle::RecordLiveExecutionTarget(const base::Context& ctx,
                                                  const config::Config& target) {
  // Only a Linux run touches the host.
  if (deps_.executor->Mode() != apply::kModeLinux) return {};
  if (auto added = store_.AddLiveExecutionTarget(ctx, target); !added) {
    return std::unexpected(base::Errorf("record live execution target: %w", added.error()));
  }
  return {};
}

void Lifecycle::ForgetLiveExecutionTargets(const base::Context& ctx,
                                           std::vector<config::Config> targets) {
  if (deps_.executor->Mode() != apply::kModeLinux) return;
  // One left behind only makes the next start plan the removal of what is already gone.
  (void)store_.RemoveLiveExecutionTargets(ctx, targets);
}

void Lifecycle::RememberExecutedPendingRecord(const store::ConfigRecord& record) {
  executed_pending_revision_ = record.updated_at;
}

void Lifecycle::ForgetExecutedPendingRecord() { executed_pending_revision_.reset(); }

bool Lifecycle::PendingRecordExecutedHere(const store::ConfigRecord& record) const {
  return executed_pending_revision_ && executed_pending_revision_->Equal(record.updated_at);
}

}  // namespace corvane::service

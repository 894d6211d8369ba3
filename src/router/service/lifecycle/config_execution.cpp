// The one road by which a whole-configuration plan reaches the executor, with the memory of
// the restarting steps it put on the host, and the memory of which pending live apply this
// process put on the host.

#include <mutex>

#include "router/apply/executor.h"
#include "router/compile/plan.h"
#include "router/service/lifecycle/steps_in_force.h"
#include "router/service/service.h"
#include "router/store/config_record.h"

namespace corvane::service {

apply::Execution Service::ExecuteConfigPlan(const base::Context& ctx,
                                            const compile::ApplyPlan& plan) {
  // Never beside a runtime plan of the WAN health task; what such a plan installed is
  // overwritten now, so its bookkeeping is reset before the task can run another.
  std::lock_guard lock(execution_mu_);
  apply::Execution run = deps_.executor->Execute(ctx, plan);
  ResetWANRuntimeView();
  if (run.error) {
    steps_in_force_->Forget();
  } else {
    steps_in_force_->Executed(plan);
  }
  return run;
}

void Service::RememberExecutedPendingRecord(const store::ConfigRecord& record) {
  executed_pending_revision_ = record.updated_at;
}

void Service::ForgetExecutedPendingRecord() { executed_pending_revision_.reset(); }

bool Service::PendingRecordExecutedHere(const store::ConfigRecord& record) const {
  return executed_pending_revision_ && executed_pending_revision_->Equal(record.updated_at);
}

}  // namespace corvane::service

#include "router/service/lifecycle/rollback_steps.h"

#include <utility>
#include <vector>

#include "router/apply/executor.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/live_apply_context.h"
#include "router/service/lifecycle/results.h"
#include "router/store/config_store.h"

namespace corvane::service {

std::expected<Service::RollbackRun, base::Error> Service::ExecuteRollbackPlan(
    const base::Context& ctx, const compile::ApplyPlan& plan, std::string_view action,
    RollbackResult& result) {
  auto exec_ctx = LiveApplyContext(ctx, deps_.executor->Mode());
  if (!exec_ctx) return std::unexpected(exec_ctx.error());
  if (auto recorded = RecordLiveExecutionTarget(*exec_ctx, result.config); !recorded) {
    return std::unexpected(recorded.error());
  }
  apply::Execution run = ExecuteConfigPlan(*exec_ctx, plan);
  result.execution = run.result;
  // Recorded also when it failed.
  RecordExecution(action, run.result);
  return RollbackRun{std::move(*exec_ctx), std::move(run.error)};
}

std::optional<base::Error> Service::CommitRollback(const base::Context& ctx,
                                                   const RollbackCommit& commit,
                                                   RollbackResult& result) {
  auto replaced = store_.ReplaceConfigIfUnchanged(ctx, commit.target, commit.expected_revision,
                                                  commit.snapshot_reason, commit.audit);
  if (replaced && replaced->replaced) {
    result.backup = std::move(replaced->snapshot);
    // Only a Linux run records targets: the copies of both documents are for it alone.
    if (deps_.executor->Mode() == apply::kModeLinux) {
      std::vector<config::Config> sides{commit.target};
      if (commit.fallback_allowed) sides.push_back(commit.fallback);
      ForgetLiveExecutionTargets(ctx, std::move(sides));
    }
    return std::nullopt;
  }
  const base::Error commit_err = replaced ? kErrConfigChanged : replaced.error();
  return HandleRollbackCommitFailure(ctx, result, commit.fallback_allowed, commit.audit.actor,
                                     commit.failure_action, commit.target, commit.fallback,
                                     commit_err);
}

}  // namespace corvane::service

#include "router/service/lifecycle/rollback_steps.h"
#include "router/service/core/telemetry.h"

#include <utility>
#include <vector>

#include "base/json/thread_caches.h"
#include "router/apply/executor.h"
#include "router/service/core/config_in_force.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/live_apply_context.h"
#include "router/service/lifecycle/results.h"
#include "router/service/memory/memory.h"
#include "router/service/storage/room.h"
#include "router/service/storage/storage.h"
#include "router/store/config_store.h"

namespace corvane::service {

std::expected<Lifecycle::RollbackRun, base::Error> Lifecycle::ExecuteRollbackPlan(
    const base::Context& ctx, const compile::ApplyPlan& plan, std::string_view action,
    RollbackResult& result) {
  auto exec_ctx = LiveApplyContext(ctx, deps_.executor->Mode());
  if (!exec_ctx) return std::unexpected(exec_ctx.error());
  // A rollback puts the host right: its host programs are counted, never refused; it goes
  // through on a full file system, from the reserve.
  auto programs = memory_.HoldHostProgramMemory(plan, memory::Urgency::kMustRun);
  if (!programs) return std::unexpected(programs.error());
  auto recorded = ThroughReserve(
      storage_, [&] { return room_.ReserveFor(ctx, StoredChange::kRuntimeState); },
      [&] { return RecordLiveExecutionTarget(*exec_ctx, result.config); });
  if (!recorded) return std::unexpected(recorded.error());
  apply::Execution run = ExecuteConfigPlan(*exec_ctx, plan);
  result.execution = run.result;
  // Recorded also when it failed.
  telemetry_.RecordExecution(action, run.result);
  return RollbackRun{std::move(*exec_ctx), std::move(run.error)};
}

std::optional<base::Error> Lifecycle::CommitRollback(const base::Context& ctx,
                                                     RollbackCommit commit,
                                                     RollbackResult& result) {
  // Handed over: a copy of a document of megabytes beside the store's write would be the
  // peak of the whole rollback. The store leaves it where it was when it writes nothing,
  // and the result takes its copy of what the store keeps once the write is over.
  // Also on a full file system, from the reserve.
  auto replaced = ThroughReserve(
      storage_, [&] { return room_.ReserveFor(ctx, StoredChange::kDocument); },
      [&] {
        return store_.TakeConfigIfUnchanged(ctx, result.config, commit.expected_revision,
                                            commit.snapshot_reason, commit.audit);
      });
  if (replaced && replaced->replaced) {
    const config::Config& written = (*replaced->record)->config;
    // Only a Linux run records targets: the copies of both documents are for it alone.
    if (deps_.executor->Mode() == apply::kModeLinux) {
      std::vector<config::Config> sides{written};
      if (commit.fallback_allowed) sides.push_back(commit.fallback);
      ForgetLiveExecutionTargets(ctx, std::move(sides));
    }
    // The replaced record, here and in force with its views, is stale: it goes, and the
    // heaps give its pages back, before the result takes its copy of the written one.
    commit.base.reset();
    config_in_force_->Forget();
    json::ReleaseThreadMemory();
    result.config = written;
    result.backup = std::move(replaced->snapshot);
    room_.KeepStorageReserve(ctx);
    return std::nullopt;
  }
  const base::Error commit_err = replaced ? kErrConfigChanged : replaced.error();
  return HandleRollbackCommitFailure(ctx, result, commit.fallback_allowed, commit.audit.actor,
                                     commit.failure_action, result.config, commit.fallback,
                                     commit_err);
}

}  // namespace corvane::service

#include "cmd/corvane/reconcile.h"

#include <cstdint>

#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/pending_live_apply.h"
#include "router/service/lifecycle/reconcile.h"
#include "router/service/memory/memory.h"
#include "router/service/service.h"

namespace corvane::corvane {
namespace {

constexpr std::string_view kActor = "system";
constexpr std::string_view kReason = "reconciled persisted router config during corvane startup";

int64_t StepsOf(const std::optional<apply::Result>& run) {
  if (!run || !run->steps) return 0;
  return static_cast<int64_t>(run->steps->size());
}

}  // namespace

base::Status ReconcileStartupConfig(const base::Context& ctx, service::Service& service,
                                    const base::Logger& logger) {
  // Both steps handle the whole document: they wait their turn for memory. The host must be
  // put right even when the estimate cannot fit, so the budget never refuses it.
  auto hold = service.memory().HoldMemory(ctx, service::LargeWork::kReconcile);
  if (!hold) return std::unexpected(hold.error());
  const service::PendingRollbackOutcome resumed =
      service.lifecycle().ResumePendingLiveApplyWatchdog(ctx, kActor);
  if (resumed.error) return std::unexpected(*resumed.error);
  if (resumed.taken) {
    logger.Warn(
        "restored expired pending live apply during startup",
        {{"snapshot", resumed.result.snapshot.id}, {"steps", StepsOf(resumed.result.execution)}});
  }
  const service::ReconcileOutcome reconciled =
      service.lifecycle().ReconcileCurrentConfig(ctx, kActor, kReason);
  if (reconciled.error) return std::unexpected(*reconciled.error);
  const service::ReconcileResult& result = reconciled.result;
  if (!reconciled.present) {
    logger.Info("no persisted router config to reconcile on startup");
  } else if (result.skipped) {
    logger.Warn("skipped startup config reconciliation",
                {{"state", result.state}, {"reason", result.reason}});
  } else {
    logger.Info("reconciled persisted router config on startup",
                {{"state", result.state}, {"steps", StepsOf(result.execution)}});
  }
  return {};
}

void RunStartupReconcileTask(service::Service& service, const base::Context& ctx,
                             const base::Logger& logger) {
  logger.Info("starting live startup config reconciliation");
  auto done = ReconcileStartupConfig(ctx, service, logger);
  if (done) {
    logger.Info("finished live startup config reconciliation");
  } else if (base::Is(done.error(), base::kCanceled)) {
    logger.Info("startup config reconciliation stopped during shutdown");
  } else {
    logger.Error(
        "startup config reconciliation failed; management API remains available for "
        "recovery",
        {{"error", done.error()}});
  }
}

}  // namespace corvane::corvane

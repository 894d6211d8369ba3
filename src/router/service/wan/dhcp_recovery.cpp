// The WAN DHCP recovery of Service: a WAN interface configured for DHCP whose default route
// is gone from the main table gets its DHCP client stopped and started again.
#include <string>
#include <vector>

#include "network/routes/routes.h"
#include "router/apply/executor.h"
#include "router/compile/plan.h"
#include "router/service/audit/summaries.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/runtime.h"
#include "router/service/wan/health.h"
#include "router/service/wan/routing_probe.h"
#include "router/service/wan/wan.h"
#include "router/store/config_record.h"
#include "router/store/config_store.h"

namespace corvane::service {

WANDHCPRecoveryRun WAN::RunWANDHCPRecoveryCheck(const base::Context& ctx, std::string_view actor) {
  WANDHCPRecoveryRun run;
  if (deps_.executor->Mode() != apply::kModeLinux) return run;
  auto stored = reads_.LoadConfigInForce(ctx);
  if (!stored) {
    run.error = stored.error();
    return run;
  }
  const std::optional<store::ConfigRecord>& record = **stored;
  if (!record) return run;
  if (record->state != store::kConfigConfirmed && record->state != store::kConfigReconciled) {
    return run;
  }
  auto cfg = NormalizedValidWANConfig(record->config);
  if (!cfg) {
    run.error = cfg.error();
    return run;
  }
  auto kernel = deps_.routes->List(ctx);
  if (!kernel) {
    run.error = kernel.error();
    return run;
  }
  const std::vector<WANDHCPRecoveryCandidate> candidates = WANDHCPRecoveryCandidates(*kernel, *cfg);
  if (candidates.empty()) return run;
  for (const WANDHCPRecoveryCandidate& c : candidates) run.interfaces.push_back(c.interface);
  const compile::ApplyPlan plan = WANDHCPRecoveryPlan(candidates, now_());
  // Every cycle that still finds the route missing restarts the client again: no back-off.
  const WANRuntimeRun applied = ApplyWANRuntimePlan(
      ctx, actor, plan,
      WANRuntimeTexts{.record_action = "network.wan_dhcp.recovery",
                      .failed_action = "network.wan_dhcp.recovery.failed",
                      .failed_summary = "WAN DHCP recovery failed",
                      .apply_action = "network.wan_dhcp.recovery.apply",
                      .observed_action = "network.wan_dhcp.recovery.apply"},
      WANDHCPRecoveryAuditSummary(candidates), [](const std::optional<base::Error>&) {});
  run.result = applied.result;
  run.error = applied.error;
  return run;
}

}  // namespace corvane::service

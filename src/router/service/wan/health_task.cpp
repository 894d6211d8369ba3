// The WAN health task: the DHCP recovery, failover and load-balance checks every 30 s in
// Linux mode, each logged whatever the others gave.
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "router/apply/executor.h"
#include "router/service/core/core.h"
#include "router/service/wan/group_members.h"
#include "router/service/wan/health.h"
#include "router/service/wan/wan.h"

namespace corvane::service {

// Drives the periodic WAN checks and turns each outcome into log lines. RunWANFailoverScheduler
// blocks in SchedulerWait, and when a wait passes without the context ending it runs one
// RunWANHealthCycle, which calls the DHCP recovery, failover and load-balance checks in that order
// on the calling thread. The checks share the WANHealthState that the constructor creates, and the
// wait stored in it replaces the context's own wait when one is given.
const base::Logger& ProcessLogger() {
  // Sink and clock come before the logger built from them, so static destruction, which runs in
  // reverse order, ends the logger first.
  static base::StdoutLogSink sink;
  static const base::SystemClock clock;
  static const base::Logger logger(sink, clock);
  return logger;
}

WAN::WAN(
    Core& core, Memory& memory, Storage& room,
    std::function<bool(const base::Context& ctx, std::chrono::nanoseconds wait)> scheduler_wait)
    : core_(core),
      reads_(core.ConfigReads()),
      runtime_form_(core.RuntimeForm()),
      telemetry_(core.Telemetry()),
      memory_(memory),
      room_(room),
      store_(core.Store()),
      deps_(core.Dependencies()),
      now_(core.Clock()),
      mu_(core.ConfigLock()),
      execution_(&core.Execution()),
      wan_(std::make_unique<WANHealthState>()) {
  wan_->wait = std::move(scheduler_wait);
}

WAN::~WAN() = default;

bool WAN::SchedulerWait(const base::Context& ctx, std::chrono::nanoseconds wait) const {
  // A negative wait counts as zero, for an injected wait as well as for the context's.
  if (wait < std::chrono::nanoseconds::zero()) wait = std::chrono::nanoseconds::zero();
  return wan_->wait ? wan_->wait(ctx, wait) : ctx.WaitFor(wait);
}

void WAN::RunWANFailoverScheduler(const base::Context& ctx, std::string_view actor,
                                  const base::Logger* logger) {
  const base::Logger& log = logger != nullptr ? *logger : ProcessLogger();
  // The next cycle starts 30 s after the end of the previous one, so cycles never overlap.
  while (!SchedulerWait(ctx, kWANHealthInterval)) {
    // The mode is read again after every wait; outside Linux mode the loop goes straight back to
    // waiting.
    if (deps_.executor->Mode() != apply::kModeLinux) continue;
    RunWANHealthCycle(ctx, actor, log);
  }
}

void WAN::RunWANHealthCycle(const base::Context& ctx, std::string_view actor,
                            const base::Logger& log) {
  const WANDHCPRecoveryRun dhcp = RunWANDHCPRecoveryCheck(ctx, actor);
  // The error is tested first because the interfaces are filled even when the plan failed, and a
  // failed repair must not be logged as repaired.
  if (dhcp.error) {
    log.Warn("WAN DHCP recovery check failed", {{"error", *dhcp.error}});
  } else if (!dhcp.interfaces.empty()) {
    log.Info("WAN DHCP runtime state repaired", {{"interfaces", JoinTexts(dhcp.interfaces, ",")}});
  }
  const WANCheckRun<WANFailoverDecision> failover = RunWANFailoverCheck(ctx, actor);
  if (failover.error) {
    log.Warn("WAN failover check failed", {{"error", *failover.error}});
  } else if (failover.changed) {
    // Counts every probed group, not just the changed ones: three groups of which one changed log
    // groups=3.
    log.Info("WAN failover runtime state changed",
             {{"groups", static_cast<int64_t>(failover.decisions.size())}});
  }
  const WANCheckRun<WANLoadBalanceDecision> balance = RunWANLoadBalanceCheck(ctx, actor);
  if (balance.error) {
    log.Warn("WAN load-balance check failed", {{"error", *balance.error}});
  } else if (balance.changed) {
    log.Info("WAN load-balance runtime state changed",
             {{"groups", static_cast<int64_t>(balance.decisions.size())}});
  }
}

}  // namespace corvane::service

// The WAN area: WAN health (DHCP recovery, failover, load balancing) with the member states
// it keeps in memory, and dynamic DNS; records in wan/health.h, wan/failover.h,
// wan/load_balance.h and wan/dynamic_dns.h. None of its operations takes the configuration
// lock but the dynamic DNS commit; its runtime plans run one at a time with configuration
// plans.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace corvane::base {
class Logger;
}  // namespace corvane::base
namespace corvane::store {
class ConfigStore;
}  // namespace corvane::store
namespace corvane::compile {
struct ApplyPlan;
struct WANLoadBalancePayload;
}  // namespace corvane::compile
namespace corvane::apply {
struct Execution;
}  // namespace corvane::apply
namespace corvane::metrics {
struct FailoverMemberMetric;
struct LoadBalanceMemberMetric;
}  // namespace corvane::metrics

namespace corvane::service {

class Core;
class ConfigReads;
class RuntimeForm;
class ExecutionTelemetry;
class ExecutionLock;
class Memory;
class Storage;
struct ServiceDependencies;
template <typename Result>
struct RefreshOutcome;
struct WANHealthState;
struct WANRuntimeTexts;
struct WANRuntimeRun;
struct WANDHCPRecoveryRun;
template <typename Decision>
struct WANCheckRun;
struct WANFailoverDecision;
struct WANFailoverLeftover;
struct WANFailoverProbeOutcome;
struct WANFailoverUpdate;
struct WANLoadBalanceDecision;
struct WANLoadBalanceProbeOutcome;
struct WANLoadBalanceUpdate;
struct DynamicDNSRefreshResult;
struct DynamicDNSNext;
struct DynamicDNSDelay;

// Every operation may be called from many tasks at once. The member-state locks are leaf
// locks, each held only for its own map and taken inside a turn of the core's Execution().
class WAN {
 public:
  // `scheduler_wait` (true when `ctx` ended first; empty: the context's own wait) is the
  // WAN health task's wait between cycles.
  WAN(Core& core, Memory& memory, Storage& room,
      std::function<bool(const base::Context& ctx, std::chrono::nanoseconds wait)> scheduler_wait);
  WAN(const WAN&) = delete;
  WAN& operator=(const WAN&) = delete;
  ~WAN();

  // The WAN health task: 30 s after the end of each cycle, in executor mode "linux" only, the
  // DHCP recovery, the failover and the load-balance check, each whatever the others gave,
  // each failure logged at WARN; returns when `ctx` ends. A null logger: standard output.
  void RunWANFailoverScheduler(const base::Context& ctx, std::string_view actor,
                               const base::Logger* logger);
  // The failover and load-balance member states as the observability report shows them,
  // by group id then network id; copies, taken under their leaf lock only.
  [[nodiscard]] std::vector<metrics::FailoverMemberMetric> WANFailoverMetricSnapshot() const;
  [[nodiscard]] std::vector<metrics::LoadBalanceMemberMetric> WANLoadBalanceMetricSnapshot() const;
  // The dynamic DNS task: refreshes the due providers of a live stored configuration, at
  // least every 60 s while automatic refresh is on; returns when `ctx` ends.
  void RunDynamicDNSScheduler(const base::Context& ctx, std::string_view actor,
                              const base::Logger* logger);
  // Refreshes every enabled provider and stores their cleaned statuses with the audit
  // "dns.dynamic.refresh". Bare sentinels: kErrPendingLiveApply, kErrInvalidConfig,
  // kErrConfigChanged (the fresh statuses lost); the updater's error (its secrets
  // redacted); with each the result is filled, with a store error it is empty.
  [[nodiscard]] RefreshOutcome<DynamicDNSRefreshResult> RefreshDynamicDNS(const base::Context& ctx,
                                                                          std::string_view actor);
  // In a configuration plan's turn of execution_, after it ran (also when it failed): the
  // member states read as that plan installs them (every failover member at its base
  // metric, every load-balance member active), the routes it left at runtime values kept
  // for the next cycle to remove.
  void ResetWANRuntimeView();

 private:
  friend class WANTestPeer;
  // wan/dhcp_recovery.cpp, wan/failover.cpp, wan/load_balance.cpp: the three checks. Each
  // reads the stored configuration without mu_ and never writes it.
  [[nodiscard]] WANDHCPRecoveryRun RunWANDHCPRecoveryCheck(const base::Context& ctx,
                                                           std::string_view actor);
  [[nodiscard]] WANCheckRun<WANFailoverDecision> RunWANFailoverCheck(const base::Context& ctx,
                                                                     std::string_view actor);
  [[nodiscard]] WANCheckRun<WANLoadBalanceDecision> RunWANLoadBalanceCheck(const base::Context& ctx,
                                                                           std::string_view actor);
  // wan/health_task.cpp: one cycle of the three checks, logged; the schedulers' wait.
  void RunWANHealthCycle(const base::Context& ctx, std::string_view actor, const base::Logger& log);
  [[nodiscard]] bool SchedulerWait(const base::Context& ctx, std::chrono::nanoseconds wait) const;
  // The member states, each under its own lock: the cycle's outcomes advance them (states
  // of members no longer probed dropped), a plan's success commits what it installed, its
  // failure is marked on the members; pruning drops them all. Updating and pruning hand
  // back the routes left at runtime values that are no longer wanted.
  [[nodiscard]] WANFailoverUpdate UpdateWANFailoverStates(
      const std::vector<WANFailoverProbeOutcome>& outcomes);
  void CommitWANFailoverMetrics(const std::vector<WANFailoverDecision>& decisions);
  void MarkWANFailoverApplyError(const std::vector<WANFailoverDecision>& decisions,
                                 const base::Error& err);
  [[nodiscard]] std::vector<WANFailoverLeftover> PruneWANFailoverStates();
  [[nodiscard]] WANLoadBalanceUpdate UpdateWANLoadBalanceStates(
      const std::vector<WANLoadBalanceProbeOutcome>& outcomes);
  void CommitWANLoadBalanceRoutes(const std::vector<WANLoadBalanceDecision>& decisions);
  void MarkWANLoadBalanceApplyError(const std::vector<WANLoadBalanceDecision>& decisions,
                                    const base::Error& err);
  [[nodiscard]] std::vector<compile::WANLoadBalancePayload> PruneWANLoadBalanceStates();
  // wan/runtime_plans.cpp. Executes `plan` in a runtime turn of execution_ (waiting for it
  // only while `ctx` lasts, ahead of configuration plans) and calls `settle` with the
  // execution's error before giving the turn back.
  [[nodiscard]] apply::Execution ExecuteWANRuntimePlan(
      const base::Context& ctx, const compile::ApplyPlan& plan,
      const std::function<void(const std::optional<base::Error>&)>& settle);
  // A plan without steps is audited as observed; one with steps is executed, recorded
  // under its action, sanitised and audited as applied or failed.
  [[nodiscard]] WANRuntimeRun ApplyWANRuntimePlan(
      const base::Context& ctx, std::string_view actor, const compile::ApplyPlan& plan,
      const WANRuntimeTexts& texts, std::string_view summary,
      const std::function<void(const std::optional<base::Error>&)>& settle);
  // wan/dynamic_dns.cpp: the refresh of the enabled providers in `only` (all without it).
  [[nodiscard]] RefreshOutcome<DynamicDNSRefreshResult> RefreshDynamicDNSProviders(
      const base::Context& ctx, std::string_view actor,
      const std::set<std::string, std::less<>>* only);
  // The due providers and the next due time of the stored configuration while it is live
  // (none, the zero time and inactive otherwise); a store error as it is.
  [[nodiscard]] std::expected<std::optional<std::set<std::string, std::less<>>>, base::Error>
  DueDynamicDNSProviders(const base::Context& ctx, base::Time now) const;
  [[nodiscard]] std::expected<DynamicDNSNext, base::Error> NextDynamicDNSRefreshAt(
      const base::Context& ctx, base::Time now) const;
  // The task's wait: to the next due time or the later `retry_at`, at most 60 s; 60 s while
  // automatic refresh is off, 300 s after a store error.
  [[nodiscard]] DynamicDNSDelay DynamicDNSSchedulerDelay(const base::Context& ctx, base::Time now,
                                                         base::Time retry_at) const;
  // One active wake of the task: refreshes the due providers and logs; the new retry mark.
  [[nodiscard]] base::Time DynamicDNSSchedulerTick(const base::Context& ctx, std::string_view actor,
                                                   const base::Logger& log, base::Time retry_at);

  Core& core_;
  const ConfigReads& reads_;
  const RuntimeForm& runtime_form_;
  ExecutionTelemetry& telemetry_;
  Memory& memory_;
  Storage& room_;
  store::ConfigStore& store_;
  const ServiceDependencies& deps_;
  const std::function<base::Time()>& now_;
  std::mutex& mu_;  // the core's configuration lock
  ExecutionLock* execution_;
  mutable std::mutex failover_mu_;
  mutable std::mutex load_balance_mu_;
  std::unique_ptr<WANHealthState> wan_;  // member states and leftovers; set once
};

}  // namespace corvane::service

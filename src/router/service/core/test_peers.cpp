// The test peers of the service's shared fixtures, compiled once for each test program
// that uses them rather than in every unit that includes a fixture: the areas they reach
// are then included here alone.
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "router/service/config/config_apply_fixture_test.h"
#include "router/service/config/configuration.h"
#include "router/service/config/reconcile_fixture_test.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/core.h"
#include "router/service/core/runtime_form.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/core/telemetry.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/lifecycle_fixture_test.h"
#include "router/service/lifecycle/rollback_steps.h"
#include "router/service/wan/wan_fixture_test.h"

namespace corvane::service {

// Passes the configuration as InputForm::kAsGiven, as ConfigApplyTestPeer::Prepare does, so tests
// of either fixture enter preparation the same way.
ConfigPreparation ServiceTestPeer::Prepare(const base::Context& ctx, const config::Config& cfg) {
  return s_.configuration().PrepareConfigForValidation(ctx, cfg, InputForm::kAsGiven);
}

config::Config ServiceTestPeer::RuntimeConfig(const config::Config& cfg) const {
  return s_.core().RuntimeForm().RuntimeConfig(cfg);
}

// The result has three layers: a test checks the expected for an error first, then goes through
// the shared pointer, then asks whether the optional holds a record.
std::expected<std::shared_ptr<const std::optional<store::ConfigRecord>>, base::Error>
ServiceTestPeer::ConfigInForce(const base::Context& ctx) const {
  return s_.reads().LoadConfigInForce(ctx);
}

// Writes straight to the telemetry without executing a plan, so a test can choose the action,
// duration and steps that ApplyMetrics then reports.
void ServiceTestPeer::RecordExecution(std::string_view action, const apply::Result& result) {
  s_.core().Telemetry().RecordExecution(action, result);
}

// Forwards `allowed` and `fallback` unchanged; the choice between the persisted configuration and
// the fallback is made in the lifecycle, not here.
std::optional<config::Config> ServiceTestPeer::LatestLive(const base::Context& ctx,
                                                          const config::Config& fallback,
                                                          bool allowed) {
  return s_.lifecycle().LatestLivePersistedConfigOrFallback(ctx, fallback, allowed);
}

// The actor and the action are fixed, so tests that look for them must expect "alice" and
// "config.apply.failed". `result` is passed on by reference, which lets the test inspect it after
// the call as well as the returned error.
base::Error ServiceTestPeer::HandleApply(const base::Context& ctx, ApplyResult& result,
                                         bool live_existed, const config::Config& attempted,
                                         const config::Config& previous,
                                         const base::Error& commit_err) {
  return s_.lifecycle().HandleApplyCommitFailure(
      ctx, result, live_existed, "alice", "config.apply.failed", attempted, previous, commit_err);
}

// The rollback twin of HandleApply: the same order of arguments, but a RollbackResult and the
// action "config.rollback.failed".
base::Error ServiceTestPeer::HandleRollback(const base::Context& ctx, RollbackResult& result,
                                            bool live_existed, const config::Config& attempted,
                                            const config::Config& previous,
                                            const base::Error& commit_err) {
  return s_.lifecycle().HandleRollbackCommitFailure(ctx, result, live_existed, "alice",
                                                    "config.rollback.failed", attempted, previous,
                                                    commit_err);
}

// Unlike the apply and rollback handlers, this one takes the commit error before the
// configuration, has no previous configuration or live_existed flag, and acts as "system".
base::Error ServiceTestPeer::HandleReconcile(const base::Context& ctx, ReconcileResult& result,
                                             const base::Error& commit_err,
                                             const config::Config& reconciled) {
  return s_.lifecycle().HandleReconcileCommitFailure(ctx, result, "system", commit_err, reconciled);
}

base::Status ServiceTestPeer::AuditApplyFailure(const base::Context& ctx, const base::Error& err) {
  return s_.lifecycle().AuditApplyFailure(ctx, "alice", "config.apply.failed", err);
}

// `err` stays optional all the way through, so a test can also exercise a pending failure that has
// only a summary and no error to report.
base::Status ServiceTestPeer::AuditPendingFailure(const base::Context& ctx,
                                                  std::string_view summary,
                                                  const store::ConfigRecord& record,
                                                  const std::optional<base::Error>& err) {
  return s_.lifecycle().AuditPendingLiveApplyFailure(ctx, "alice", "config.apply.confirm.failed",
                                                     summary, record, err);
}

// Reconciliation is audited under "system" here, as in HandleReconcile, where the apply audits
// above use "alice".
base::Status ServiceTestPeer::AuditReconcilePreflight(const base::Context& ctx,
                                                      const base::Error& err) {
  return s_.lifecycle().AuditReconcilePreflightFailure(ctx, "system", err);
}

void LifecycleTestPeer::Schedule(const store::ConfigRecord& record) {
  // The lock is taken here for the length of the call, so the calling thread must not hold it
  // already: a std::mutex cannot be locked twice by one thread.
  std::lock_guard lock(s_.core().ConfigLock());
  s_.lifecycle().SchedulePendingLiveApplyWatchdog(record);
}

// Reads the timer under pending_mu_ rather than the config lock, so a test can ask for the due
// time while another thread holds the config lock.
std::optional<WatchdogTimer::Clock::time_point> LifecycleTestPeer::Due() {
  std::lock_guard lock(s_.lifecycle().pending_mu_);
  return s_.lifecycle().pending_timer_.Due();
}

// Makes the service remember `record` as executed, under the config lock;
// ConfigApplyTestPeer::ExecutedHere asks the matching question under the same lock.
void LifecycleTestPeer::RememberExecuted(const store::ConfigRecord& record) {
  std::lock_guard lock(s_.core().ConfigLock());
  s_.lifecycle().RememberExecutedPendingRecord(record);
}

// Calls the watchdog's handler directly on the test's thread, so a test need not wait for the time
// that Due gives. No lock is taken here, unlike in Schedule.
void LifecycleTestPeer::FireWatchdog() { s_.lifecycle().FirePendingLiveApplyWatchdog(); }

// Uses the background context, so the status is asked for without any deadline or cancellation of
// the test's own.
PendingLiveApply LifecycleTestPeer::Status(const store::ConfigRecord& record) {
  return s_.lifecycle().PendingLiveApplyStatus(base::Context::Background(), record);
}

ConfigPreparation ConfigApplyTestPeer::Prepare(const base::Context& ctx,
                                               const config::Config& cfg) {
  return s_.configuration().PrepareConfigForValidation(ctx, cfg, InputForm::kAsGiven);
}

// Goes one step further than Prepare: the result is a PreparedConfig from the combined prepare and
// validate call, not a ConfigPreparation.
PreparedConfig ConfigApplyTestPeer::PrepareAndValidate(const base::Context& ctx,
                                                       const config::Config& cfg) {
  return s_.configuration().PrepareAndValidate(ctx, cfg, InputForm::kAsGiven);
}

base::Error ConfigApplyTestPeer::FinishFailed(const base::Context& ctx, ApplyResult& result,
                                              const std::optional<config::Config>& target,
                                              const base::Error& run_err) {
  // Held across the whole call, so a test cannot combine this with a config lock that its own
  // thread already holds.
  std::lock_guard lock(s_.core().ConfigLock());
  return s_.configuration().FinishFailedApplyExecution(ctx, result, target, "alice", "config.apply",
                                                       run_err);
}

std::expected<MutationBase, base::Error> ConfigApplyTestPeer::ConfigForMutation(
    const base::Context& ctx) {
  return s_.configuration().ConfigForMutation(ctx);
}

// The action and summary are those of a network update whatever `cfg` changes, so tests vary only
// the configuration and `expected`, which may be empty.
ApplyOutcome ConfigApplyTestPeer::ApplyMutation(const base::Context& ctx,
                                                const std::optional<base::Time>& expected,
                                                const config::Config& cfg) {
  return s_.configuration().ApplyConfigMutation(ctx, expected, "alice", "", cfg, "network.update",
                                                "updated network lan");
}

ApplyOutcome ConfigApplyTestPeer::ApplyWithPrecondition(const base::Context& ctx,
                                                        const config::Config& cfg,
                                                        std::string_view reason,
                                                        const ApplyPrecondition& precondition) {
  // The audit summary is derived from the same `reason` that is passed as the reason itself, so
  // the two cannot disagree in a test.
  return s_.configuration().ApplyConfigWithPrecondition(ctx, "alice", reason, "config.apply", cfg,
                                                        ApplyAuditSummary(reason), precondition);
}

bool ConfigApplyTestPeer::ExecutedHere(const store::ConfigRecord& record) {
  std::lock_guard lock(s_.core().ConfigLock());
  return s_.lifecycle().PendingRecordExecutedHere(record);
}

// Runs the plan directly through the lifecycle with the peer's own context, without taking the
// config lock here.
apply::Execution WANTestPeer::ExecuteConfigPlan(const compile::ApplyPlan& plan) {
  return s_.lifecycle().ExecuteConfigPlan(Ctx(), plan);
}

// The returned lock owns the mutex until it is destroyed or unlocked, and that must happen on the
// thread that took it. While it is held, another thread that needs the config lock waits, which
// lets a test set up contention.
std::unique_lock<std::mutex> WANTestPeer::HoldConfigLock() {
  return std::unique_lock(s_.core().ConfigLock());
}

// `wanted` is taken by value and moved into the refresh, so the caller's configuration stays as it
// was; `stored` is only read.
RuleSourceRefreshOutcome ReconcileTestPeer::Refresh(bool stored_exists, std::string_view mode,
                                                    config::Config wanted,
                                                    const config::Config& stored) {
  std::lock_guard lock(s_.core().ConfigLock());
  return s_.configuration().RefreshIntrusionRuleSourcesForApply(
      base::Context::Background(), stored_exists, mode, std::move(wanted), stored);
}

}  // namespace corvane::service

/*
 * Exercises the runtime-state apply against the fixture's store and executor, checking what each
 * outcome leaves on the host, in the stored record and in the audit log. A test builds the
 * service, stores a record, and hands that record's revision stamp to Refresh together with a
 * configuration carrying one new rule status. The recording planner adds an entry to planned_ on
 * each planning call, so a second entry shows that a rollback was planned. RestartingSteps swaps
 * in a planner with five fixed steps, to see which of them are left out from one refresh to the
 * next on the same service.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "observability/metrics/report.h"
#include "router/compile/plan.h"
#include "router/compile/router_transition.h"
#include "router/service/config/config_apply_fixture_test.h"
#include "router/service/config/configuration.h"
#include "router/service/config/reconcile_fixture_test.h"
#include "router/service/core/telemetry.h"
#include "router/service/errors.h"

namespace corvane::service {
namespace {

using std::chrono::seconds;

class RuntimeStateApply : public ConfigApplyTest {
 protected:
  // What a feed refresher derives from the stored record: its configuration with one new
  // rule status.
  static config::Config WithRefreshedStatus(config::Config cfg) {
    config::IntrusionRuleStatus status;
    // at(0) throws when the configuration has no rule source, so the stored configuration must
    // bring at least one.
    status.source_id = cfg.security.intrusion.rule_sources.at(0).id;
    status.status = "ok";
    // Files and rules above zero together with "ok" are what the feed code counts as healthy.
    status.files = 3;
    status.rules = 120;
    status.updated_at = "2026-01-31T12:00:00Z";
    // Assigning replaces the whole list. Refreshing a record that was already refreshed therefore
    // ends with one status again, not two.
    cfg.security.intrusion.rule_statuses = {status};
    return cfg;
  }

  // `expected` is the revision stamp the caller read; the apply compares it with the stored record
  // under its lock and refuses when they differ. The action given here is the one the tests look
  // up in the telemetry and the audit log, where a failed run appears with ".failed" appended.
  ApplyOutcome Refresh(base::Time expected, const config::Config& cfg) {
    return service_->configuration().ApplyRuntimeStateConfigIfUnchanged(
        ctx_, expected, "system", cfg, "security.intrusion.refresh",
        "refresh intrusion rule sources");
  }

  std::vector<std::string> planned_;  // "current>desired" host names, with the listen address
  // Wraps the transition planner, so the plans are compiled as usual while every call leaves a
  // trace. The lambda captures this, so a service built with it must not plan after the fixture is
  // gone.
  TransitionPlanner Recording() {
    return [this](const config::Config& current, const config::Config& desired, bool has) {
      // Recorded before compiling, so a call whose plan fails to compile is listed too.
      planned_.push_back(current.system.hostname + ">" + desired.system.hostname + "@" +
                         desired.system.management_listen);
      return compile::RouterTransitionPlan(current, desired, has);
    };
  }
};

// All four refusals come after the configuration was prepared and validated but before anything is
// planned. That is why the result carries a valid configuration and no plan.
TEST_F(RuntimeStateApply, RefusalsTouchNeitherHostNorStore) {
  struct Case {
    std::string name;
    std::function<base::Time()> setup;  // the stamp the refresher read
    const base::Error* sentinel;
    std::string text;
    bool pending = false;
  };
  const Case cases[] = {
      {"nothing stored", [] { return ServiceTestTime("2026-01-31T11:00:00Z"); }, &kErrConfigChanged,
       "router config changed during operation"},
      {"another revision",
       [this] {
         StoreConfirmed(NamedConfig("old"));
         // One second earlier is enough: the stamps are compared for equality, not for order.
         return Record().updated_at.Add(seconds(-1));
       },
       &kErrConfigChanged, "router config changed during operation"},
      {"initialized",
       [this] {
         // An initialized record has the right stamp and is not pending, so it passes the first
         // checks and is refused for its state alone.
         EXPECT_TRUE(
             store_->InitializeConfig(ctx_, NamedConfig("old"), {"system", "config.init", ""}));
         return Record().updated_at;
       },
       &kErrInvalidConfig,
       "invalid router config: runtime state update requires a confirmed or reconciled config"},
      {"pending confirmation", [this] { return StorePendingOverLive(seconds(60)).updated_at; },
       &kErrPendingLiveApply, "pending live apply requires confirmation", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a store of its own, so no record leaks into the next one. The index comes
    // from the address of `c`, which must stay a reference into the array: the second case opens
    // "store-1".
    OpenStore(c.name == "nothing stored" ? "empty" : "store-" + std::to_string(&c - cases));
    Build();
    // Runs before the record and the audits are read, so that what the setup itself writes belongs
    // to the baseline.
    const base::Time expected = c.setup();
    auto before = store_->LoadConfigRecord(ctx_);
    ASSERT_TRUE(before.has_value());
    const size_t audits = Audits().size();

    ApplyOutcome got = Refresh(expected, WithRefreshedStatus(NamedConfig("old")));
    ASSERT_TRUE(got.error.has_value());
    // The sentinel is checked apart from the text because the state refusal wraps
    // kErrInvalidConfig in a longer message.
    EXPECT_TRUE(base::Is(*got.error, *c.sentinel)) << got.error->Text();
    EXPECT_EQ(got.error->Text(), c.text);
    EXPECT_EQ(got.result.config.system.hostname, "old");
    EXPECT_TRUE(got.result.validation.valid);
    EXPECT_FALSE(got.result.plan.has_value());
    EXPECT_EQ(got.result.pending_confirmation.has_value(), c.pending);
    if (c.pending) {
      // The whole minute is left because the test never advances clock_ after storing the pending
      // record.
      EXPECT_EQ(got.result.pending_confirmation->seconds_remaining, 60);
    }
    EXPECT_TRUE(executor_->Plans().empty());
    EXPECT_EQ(store_->LoadConfigRecord(ctx_).value(), *before);
    EXPECT_EQ(Audits().size(), audits) << "refusals are not audited";
  }
}

// The refresher works from a record read before another apply. That apply moves the revision
// stamp, so the refresh is refused and cannot put the older configuration back over "newer".
TEST_F(RuntimeStateApply, ARefresherThatReadBeforeAnApplyLosesTheRace) {
  Build(apply::kModeDryRun);
  StoreConfirmed(NamedConfig("old"));
  const store::ConfigRecord read = Record();
  ApplyOutcome applied = Apply(NamedConfig("newer"));
  ASSERT_FALSE(applied.error.has_value()) << applied.error->Text();
  // Counted after the apply, so that only a plan run by the refresh would change the number.
  const size_t plans = executor_->Plans().size();

  ApplyOutcome got = Refresh(read.updated_at, WithRefreshedStatus(read.config));
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(base::Is(*got.error, kErrConfigChanged));
  EXPECT_EQ(executor_->Plans().size(), plans) << "no plan executed";
  EXPECT_EQ(Record().config.system.hostname, "newer");
}

TEST_F(RuntimeStateApply, SuccessKeepsTheStateAndTakesNoSnapshot) {
  Build(apply::kModeLinux, Recording());
  StoreConfirmed(NamedConfig("old"));
  // Reconciled rather than confirmed, so that a refresh which reset the state to confirmed would
  // be noticed below.
  auto reconciled = store_->MarkConfigReconciledIfUnchanged(ctx_, Record().updated_at,
                                                            {"system", "config.reconcile", ""});
  ASSERT_TRUE(reconciled.has_value() && *reconciled);
  const store::ConfigRecord before = Record();
  const size_t snapshots = store_->ListSnapshots(ctx_).value().size();
  // Time moves on so that the update gets a later stamp, and so that a rewritten reconciled_at or
  // confirmed_at would differ from the old value.
  clock_.Advance(seconds(5));

  ApplyOutcome got = Refresh(before.updated_at, WithRefreshedStatus(before.config));
  ASSERT_FALSE(got.error.has_value()) << got.error->Text();
  const store::ConfigRecord after = Record();
  EXPECT_EQ(after.state, store::kConfigReconciled);
  EXPECT_EQ(after.reconciled_at, before.reconciled_at);
  EXPECT_EQ(after.confirmed_at, before.confirmed_at);
  EXPECT_TRUE(after.updated_at.After(before.updated_at)) << "a new revision stamp";
  EXPECT_EQ(after.config.security.intrusion.rule_statuses.size(), 1U);
  EXPECT_EQ(after.config, got.result.config);
  EXPECT_EQ(store_->ListSnapshots(ctx_).value().size(), snapshots);
  EXPECT_FALSE(got.result.snapshot.has_value());
  EXPECT_FALSE(got.result.pending_confirmation.has_value());
  EXPECT_TRUE(got.result.plan.has_value() && got.result.execution.has_value());
  // One entry means one planning call and no rollback. Both names are "old" because a refresh
  // changes statuses only.
  EXPECT_EQ(planned_, (std::vector<std::string>{"old>old@127.0.0.1:8088"}));
  EXPECT_EQ(service_->telemetry().ApplyMetrics({}).last_action, "security.intrusion.refresh");
  auto audits = AuditsOf("security.intrusion.refresh");
  ASSERT_EQ(audits.size(), 1U);
  EXPECT_EQ(audits[0].actor, "system");
  EXPECT_EQ(audits[0].summary, "refresh intrusion rule sources");
}

// The stored record names another management address than the daemon listens on: the
// rollback of a failed execution restores the one the daemon imposes.
TEST_F(RuntimeStateApply, AFailedExecutionRollsBackToTheLiveConfigUnderTheRuntimeOverrides) {
  ServiceRuntime runtime;
  runtime.management_listen = "127.0.0.1:9443";
  Build(apply::kModeLinux, Recording(), runtime);
  StoreConfirmed(NamedConfig("old"));
  const store::ConfigRecord before = Record();
  // The test depends on this difference: with equal addresses, the second planning entry could not
  // show which one the rollback used.
  ASSERT_NE(before.config.system.management_listen, "127.0.0.1:9443");
  // The failure hits step-001 in every run. The rollback plan starts with a step of the same id,
  // so it fails as well and the error text joins both failures.
  executor_->FailOn("step-001");

  ApplyOutcome got = Refresh(before.updated_at, WithRefreshedStatus(before.config));
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Text(),
            "network apply failed: execute step-001: fake step failure; "
            "rollback apply failed: execute step-001: fake step failure");
  // The first call plans the refresh, the second the way back.
  ASSERT_EQ(planned_.size(), 2U);
  EXPECT_EQ(planned_[1], "old>old@127.0.0.1:9443") << "the rollback target";
  EXPECT_TRUE(got.result.rollback_plan.has_value() && got.result.rollback_execution.has_value());
  // The store is updated only after a successful execution, so a failed one leaves the record as
  // it was.
  EXPECT_EQ(Record(), before);
  auto audits = AuditsOf("security.intrusion.refresh.failed");
  ASSERT_EQ(audits.size(), 1U);
  // The audit summary names the failure of the refresh itself; that of the rollback appears only
  // in the returned error.
  EXPECT_EQ(audits[0].summary,
            "network apply failed before config commit: execute step-001: fake step failure");
}

TEST_F(RuntimeStateApply, ACommitThatFindsTheRecordChangedRestoresAndAudits) {
  // Planning comes after the stamp check. A revision that moves while the plan is made therefore
  // passes that check and is noticed only by the conditional store update, when the new plan has
  // already run on the host.
  Build(apply::kModeLinux, PlannerThatMovesTheRevision(*store_, planned_));
  StoreConfirmed(NamedConfig("old"));
  const store::ConfigRecord before = Record();
  ApplyOutcome got = Refresh(before.updated_at, WithRefreshedStatus(before.config));
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(base::Is(*got.error, kErrConfigChanged));
  EXPECT_EQ(got.error->Text(),
            "commit after network apply failed: router config changed during operation");
  EXPECT_EQ(planned_.size(), 2U) << "the host is put back on the stored live configuration";
  EXPECT_TRUE(got.result.rollback_plan.has_value());
  EXPECT_EQ(AuditsOf("security.intrusion.refresh.failed").size(), 1U);
  EXPECT_TRUE(AuditsOf("security.intrusion.refresh").empty());
}

// A plan of the steps that matter here: dnsmasq, then WireGuard, VRRP and flow export (each
// restarting its service on every run), then the firewall with the desired host name.
class RestartingSteps : public RuntimeStateApply {
 protected:
  // The current configuration is ignored, so the same desired host name and wireguard_dir_ give
  // the same five steps each time. A step missing from a run was thus left out by the service, not
  // by the planner.
  TransitionPlanner Planner() {
    return [this](const config::Config&, const config::Config& desired,
                  bool) -> std::expected<compile::ApplyPlan, compile::TransitionFailure> {
      using compile::Action;
      compile::ApplyPlan plan;
      plan.AddStep(compile::MakeStep<Action::kDNSMasqApply>("dnsmasq", dnsmasq::Artifact{}));
      wireguard::ConfigSet set;
      set.enabled = true;
      // Read through this on each planning call, so a test can change the artifact between two
      // refreshes without building the service again.
      set.config_dir = wireguard_dir_;
      plan.AddStep(compile::MakeStep<Action::kWireGuardApply>("wireguard",
                                                              compile::WireGuardPayload{set, {}}));
      vrrp::Artifact vrrp;
      vrrp.enabled = true;
      vrrp.config = "vrrp_instance lan {}\n";
      plan.AddStep(compile::MakeStep<Action::kVRRPApply>("vrrp", vrrp));
      flowexport::Artifact flows;
      flows.enabled = true;
      plan.AddStep(compile::MakeStep<Action::kFlowExportApply>("flows", flows));
      plan.AddStep(compile::MakeStep<Action::kNFTablesApply>(
          "firewall", compile::NFTablesPayload{"inet", "vantel", desired.system.hostname}));
      return plan;
    };
  }

  // The actions of the last plan executed, with their ids.
  std::vector<std::string> LastRun() {
    std::vector<std::string> out;
    // At least one plan must have run before this is called, as back() on an empty vector is
    // undefined.
    const std::vector<compile::ApplyPlan> plans = executor_->Plans();
    for (const auto& step : plans.back().steps) {
      out.push_back(step.id + " " + step.action);
    }
    return out;
  }

  // Reads the record anew on each call, because a successful refresh moves the stamp and an older
  // one would be refused.
  ApplyOutcome RefreshStored() {
    const store::ConfigRecord record = Record();
    return Refresh(record.updated_at, WithRefreshedStatus(record.config));
  }

  std::string wireguard_dir_ = "/etc/wireguard";
};

TEST_F(RestartingSteps, ARefreshLeavesOutWhatTheHostAlreadyRuns) {
  // Built once for the whole test: what the host runs is remembered by this service, and a new one
  // would start with nothing in force.
  Build(apply::kModeLinux, Planner());
  StoreConfirmed(NamedConfig("old"));
  const std::vector<std::string> full = {
      "step-001 services.dnsmasq.apply", "step-002 vpn.wireguard.apply",
      "step-003 network.ha.vrrp.apply", "step-004 telemetry.flow_export.apply",
      "step-005 firewall.nftables.apply"};
  // This process has put nothing on the host yet: everything runs.
  ApplyOutcome first = RefreshStored();
  ASSERT_FALSE(first.error) << first.error->Text();
  EXPECT_EQ(LastRun(), full);

  ApplyOutcome second = RefreshStored();
  ASSERT_FALSE(second.error) << second.error->Text();
  // dnsmasq and the firewall run again although their payloads are the same; only the restarting
  // steps are left out. The remaining steps are renumbered, which takes the firewall from step-005
  // to step-002.
  EXPECT_EQ(LastRun(), (std::vector<std::string>{"step-001 services.dnsmasq.apply",
                                                 "step-002 firewall.nftables.apply"}));
  EXPECT_EQ(*second.result.plan, executor_->Plans().back()) << "the answer shows what ran";

  // A changed WireGuard artifact runs; the others still stay out.
  wireguard_dir_ = "/run/wireguard";
  ASSERT_FALSE(RefreshStored().error);
  EXPECT_EQ(LastRun(), (std::vector<std::string>{"step-001 services.dnsmasq.apply",
                                                 "step-002 vpn.wireguard.apply",
                                                 "step-003 firewall.nftables.apply"}));

  // After a run that stopped (and a restore that failed too) nothing is taken for granted.
  executor_->FailNextRuns(2);
  ASSERT_TRUE(RefreshStored().error);
  ASSERT_FALSE(RefreshStored().error);
  // wireguard_dir_ has not changed since the last successful run, so WireGuard is back in the plan
  // only because of the failed one.
  EXPECT_EQ(LastRun(), full);

  // An operator's apply always runs every step.
  ApplyOutcome applied = Apply(NamedConfig("new"));
  // Asks for an execution, not for the absence of an error: the check below only needs the plan to
  // have run.
  ASSERT_TRUE(applied.result.execution) << (applied.error ? applied.error->Text() : "");
  EXPECT_EQ(LastRun(), full);
}

}  // namespace
}  // namespace corvane::service

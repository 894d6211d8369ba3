/*
 * Checks the start-up reconcile from outside: each test builds a service, puts a configuration in
 * the store, runs the reconcile and then compares the outcome, the stored record, the audits and
 * the plans the executor received. The record is read before and after, since a skip or failure
 * must leave it untouched while a success only marks it. A recording planner notes which pair of
 * configurations each plan was made from, so the tests can tell a reconcile from a restore.
 * Building a second service over the same store stands for a restart of the daemon.
 */
#include "router/service/lifecycle/reconcile.h"
#include "router/service/core/telemetry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "observability/metrics/report.h"
#include "router/compile/router_transition.h"
#include "router/service/config/config_apply_fixture_test.h"
#include "router/service/config/reconcile_fixture_test.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/lifecycle.h"

namespace corvane::service {
namespace {

using std::chrono::seconds;

// Begins the audit summary of a refusal that came before any step ran. A failure during execution
// has another beginning, so the audit alone tells whether the host may have been touched.
constexpr std::string_view kPreflight = "startup reconcile refused before live apply: ";

// The failure carries a partly built plan beside the error, so the case that uses it also shows
// that such a plan does not reach the executor.
compile::TransitionFailure RenderFailed() {
  compile::ApplyPlan partial;
  partial.id = "partial";
  return {base::Error("render failed"), partial};
}

// Ends the caller's context while the plan runs, as a stopping daemon does, then fails.
class StoppingExecutor final : public apply::PlanExecutor {
 public:
  // The inner executor fails at its first step, so two errors compete: the step failure and the
  // cancelled caller. The test expects the cancellation to be the one reported.
  explicit StoppingExecutor(base::Context caller) : caller_(std::move(caller)) {
    inner_.FailOn("step-001");
  }
  [[nodiscard]] apply::Mode Mode() const override { return inner_.Mode(); }
  [[nodiscard]] apply::Execution Execute(const base::Context& ctx,
                                         const compile::ApplyPlan& plan) const override {
    // The test relies on this copy sharing its cancellation with the context given to the
    // reconcile. Cancelling comes before the inner run, so the caller has already ended when the
    // failure comes back.
    caller_.Cancel();
    return inner_.Execute(ctx, plan);
  }

 private:
  base::Context caller_;
  testing::FakeExecutor inner_;
};

class Reconcile : public ConfigApplyTest {
 protected:
  // An empty reason makes the audit carry the reconcile's own default text.
  ReconcileOutcome Run(std::string_view reason = "") {
    return service_->lifecycle().ReconcileCurrentConfig(ctx_, "system", reason);
  }

  // One "current>desired" pair of hostnames for each call of the planner, in call order. It grows
  // across rebuilt services, so a test that wants only the latest run has to clear it.
  std::vector<std::string> planned_;
  TransitionPlanner Recording() {
    return [this](const config::Config& current, const config::Config& desired, bool has) {
      planned_.push_back(current.system.hostname + ">" + desired.system.hostname);
      // The real compiler makes the plan, so recording does not change what is executed.
      return compile::RouterTransitionPlan(current, desired, has);
    };
  }
};

TEST_F(Reconcile, NothingStoredIsNotPresentAndNotAudited) {
  Build();
  ReconcileOutcome got = Run();
  EXPECT_FALSE(got.present);
  EXPECT_FALSE(got.error.has_value());
  EXPECT_EQ(got.result, ReconcileResult{});
  EXPECT_TRUE(Audits().empty());
  EXPECT_TRUE(executor_->Plans().empty());
}

TEST_F(Reconcile, DryRunPlansInFullAndMarksReconciled) {
  Build(apply::kModeDryRun, Recording());
  StoreConfirmed(NamedConfig("old"));
  const store::ConfigRecord before = Record();
  // Moves the clock so that the two stamps can differ: reconciled_at must take the new time while
  // updated_at keeps the old one.
  clock_.Advance(seconds(3));

  ReconcileOutcome got = Run();
  ASSERT_FALSE(got.error.has_value()) << got.error->Text();
  EXPECT_TRUE(got.present);
  EXPECT_FALSE(got.result.skipped);
  EXPECT_EQ(got.result.state, store::kConfigReconciled);
  EXPECT_EQ(planned_, (std::vector<std::string>{"old>old"})) << "both sides the stored config";
  ASSERT_TRUE(got.result.execution.has_value() && got.result.execution->steps.has_value());
  EXPECT_FALSE(got.result.execution->steps->empty());
  for (const auto& step : *got.result.execution->steps) EXPECT_EQ(step.status, "planned");
  EXPECT_EQ(service_->telemetry().ApplyMetrics({}).last_action, "config.reconcile");
  const store::ConfigRecord after = Record();
  EXPECT_EQ(after.state, store::kConfigReconciled);
  EXPECT_EQ(after.updated_at, before.updated_at) << "the revision stays";
  EXPECT_EQ(after.reconciled_at, std::optional<base::Time>(clock_.Now()));
  auto audits = AuditsOf("config.reconcile");
  ASSERT_EQ(audits.size(), 1U);
  EXPECT_EQ(audits[0].actor, "system");
  EXPECT_EQ(audits[0].summary, "reconciled persisted router config on startup");

  // A reconciled record is reconciled again, with the caller's reason.
  got = Run("boot\ttoken=abc");
  ASSERT_FALSE(got.error.has_value()) << got.error->Text();
  audits = AuditsOf("config.reconcile");
  ASSERT_EQ(audits.size(), 2U);
  // Audits come newest first, so index 0 is the second run. The reason is cleaned before it is
  // stored: the tab becomes a space and the value after "token=" is replaced.
  EXPECT_EQ(audits[0].summary, "boot token=[redacted]");
}

TEST_F(Reconcile, InitializedAndPendingAreSkippedAndAudited) {
  struct Case {
    std::string name;
    bool pending;
    std::string reason;
  };
  const Case cases[] = {
      {"initialized", false, "persisted config is initialized but not confirmed"},
      {"pending", true, "persisted config is pending live apply confirmation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store for each case keeps the record and audits of the previous case out of the counts
    // below.
    OpenStore(c.name);
    Build();
    if (c.pending) {
      StorePendingOverLive(seconds(60), false);
    } else {
      // Writes to the store directly, which leaves a record that is initialized but that no apply
      // has confirmed.
      ASSERT_TRUE(
          store_->InitializeConfig(ctx_, NamedConfig("new"), {"system", "config.init", ""}));
    }
    const store::ConfigRecord before = Record();

    ReconcileOutcome got = Run();
    ASSERT_FALSE(got.error.has_value()) << got.error->Text();
    EXPECT_TRUE(got.present);
    EXPECT_TRUE(got.result.skipped);
    EXPECT_EQ(got.result.reason, c.reason);
    EXPECT_EQ(got.result.state, before.state);
    EXPECT_EQ(got.result.config.system.hostname, "new");
    EXPECT_TRUE(got.result.validation.valid);
    EXPECT_FALSE(got.result.plan.has_value());
    EXPECT_TRUE(executor_->Plans().empty());
    EXPECT_EQ(Record(), before);
    // A skipped pending apply must still be able to expire, so the reconcile arms its deadline. An
    // initialized record has no deadline to arm.
    EXPECT_EQ(lifecycle().Due().has_value(), c.pending) << "the watchdog is re-armed";
    auto audits = AuditsOf("config.reconcile.skipped");
    ASSERT_EQ(audits.size(), 1U);
    EXPECT_EQ(audits[0].actor, "system");
    EXPECT_EQ(audits[0].summary, c.reason);

    // From here on the store refuses audits. A skip that cannot be audited turns into an error,
    // but the result still says it was skipped.
    Sql(std::string(kRefuseAuditTrigger));
    got = Run();
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->Text(),
              "append startup reconcile skip audit: append audit: audit refused");
    EXPECT_TRUE(got.result.skipped);
  }
}

// Each refusal before the host is touched: the error, one preflight audit, nothing run and
// the record as it was.
TEST_F(Reconcile, RefusalsBeforeTheHostIsTouched) {
  struct Case {
    std::string name;
    std::function<void(ServiceRuntime&)> runtime;
    TransitionPlanner planner;
    const base::Error* sentinel;
    std::string text;  // empty: only its beginning is checked
    std::string text_prefix;
  };
  const Case cases[] = {
      {"invalid under the runtime overrides",
       [](ServiceRuntime& r) {
         // Turns the lockout refusal off, so that only the bad listen address can stop this case.
         r.allow_unsafe_firewall_apply = true;
         // The stored configuration is validated with this override laid over it, so a good record
         // can still be refused.
         r.management_listen = "not an address";
       },
       {},
       &kErrInvalidConfig,
       "",
       "invalid router config: system.management_listen"},
      {"lockout risk", [](ServiceRuntime&) {}, {}, &kErrUnsafeLiveApply, "", "unsafe live apply: "},
      {"plan does not compile", [](ServiceRuntime& r) { r.allow_unsafe_firewall_apply = true; },
       [](const config::Config&, const config::Config&,
          bool) -> std::expected<compile::ApplyPlan, compile::TransitionFailure> {
         return std::unexpected(RenderFailed());
       },
       &kErrInvalidConfig, "invalid router config: compile apply plan: render failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The element's offset in the array is its index, giving store-0, store-1 and store-2.
    OpenStore("store-" + std::to_string(&c - cases));
    ServiceRuntime runtime;
    c.runtime(runtime);
    // Takes the runtime of the case itself: the lockout case depends on
    // allow_unsafe_firewall_apply being left at its default.
    LifecycleTest::Build(apply::kModeLinux, c.planner, runtime);
    StoreConfirmed(NamedConfig("old"));
    const store::ConfigRecord before = Record();

    ReconcileOutcome got = Run();
    ASSERT_TRUE(got.error.has_value());
    EXPECT_TRUE(got.present);
    EXPECT_TRUE(base::Is(*got.error, *c.sentinel)) << got.error->Text();
    const std::string text = got.error->Text();
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
    // Searching from position 0 backwards can match only at the start. An empty prefix matches
    // there in any text, so the case with an exact text passes too.
    EXPECT_EQ(text.rfind(c.text_prefix, 0), 0U) << text;
    EXPECT_TRUE(executor_->Plans().empty());
    EXPECT_EQ(Record(), before);
    auto audits = AuditsOf("config.reconcile.failed");
    ASSERT_EQ(audits.size(), 1U);
    EXPECT_EQ(audits[0].summary, std::string(kPreflight) + text);
  }
}

TEST_F(Reconcile, AnInvalidStoredConfigListsItsErrors) {
  ServiceRuntime runtime;
  // This runtime does not allow the lockout risk either, yet the expected error is the validation
  // one: validation has to come first.
  runtime.management_listen = "not an address";
  LifecycleTest::Build(apply::kModeLinux, {}, runtime);
  StoreConfirmed(NamedConfig("old"));
  ReconcileOutcome got = Run();
  ASSERT_TRUE(got.error.has_value());
  EXPECT_FALSE(got.result.validation.valid);
  ASSERT_FALSE(got.result.validation.errors.empty());
  std::string joined;
  for (const std::string& err : got.result.validation.errors) {
    // Rebuilds the joined form the error uses: one entry stands alone, two become "a; b".
    joined += (joined.empty() ? "" : "; ") + err;
  }
  EXPECT_EQ(got.error->Text(), "invalid router config: " + joined);

  // Here the refused audit is added behind the original error instead of replacing it, so callers
  // can still match kErrInvalidConfig.
  Sql(std::string(kRefuseAuditTrigger));
  got = Run();
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(base::Is(*got.error, kErrInvalidConfig));
  EXPECT_EQ(got.error->Text(),
            "invalid router config: " + joined + "; audit failed: append audit: audit refused");
}

TEST_F(Reconcile, AFailingExecutionIsAuditedAndNotRolledBack) {
  Build(apply::kModeLinux, Recording());
  StoreConfirmed(NamedConfig("old"));
  const store::ConfigRecord before = Record();
  executor_->FailOn("step-001");

  ReconcileOutcome got = Run();
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Text(), "startup reconcile failed: execute step-001: fake step failure");
  // A rollback would need a plan of its own and so a second entry.
  EXPECT_EQ(planned_.size(), 1U) << "no rollback";
  EXPECT_TRUE(got.result.execution.has_value());
  EXPECT_EQ(got.result.state, store::kConfigConfirmed);
  EXPECT_EQ(Record(), before);
  auto audits = AuditsOf("config.reconcile.failed");
  ASSERT_EQ(audits.size(), 1U);
  EXPECT_EQ(audits[0].summary,
            "network apply failed before config commit: execute step-001: fake step failure");
  EXPECT_EQ(service_->telemetry().ApplyMetrics({}).last_action, "config.reconcile");
}

TEST_F(Reconcile, ACallerThatEndsDuringTheRunEndsQuietly) {
  base::Context ctx = base::Context::Background().WithCancel();
  StoppingExecutor executor(ctx);
  ServiceRuntime runtime;
  runtime.executor = &executor;
  runtime.allow_unsafe_firewall_apply = true;
  // Built without the fixture's Build so that the service runs on the stopping executor.
  service_ = NewWithRuntimeAndSeams(
      *store_, runtime,
      ServiceSeams{.now = [this] { return clock_.Now(); }, .planner = {}, .verify_password = {}});
  StoreConfirmed(NamedConfig("old"));
  const store::ConfigRecord before = Record();
  // A baseline, so that audits written while storing the configuration do not count.
  const size_t audits = Audits().size();

  ReconcileOutcome got = service_->lifecycle().ReconcileCurrentConfig(ctx, "system", "");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(base::Is(*got.error, base::kCanceled));
  EXPECT_EQ(got.error->Text(), "context canceled");
  EXPECT_TRUE(got.result.execution.has_value());
  EXPECT_EQ(Audits().size(), audits) << "no audit";
  EXPECT_EQ(Record(), before);
  // The service holds a pointer to the local executor and is itself a fixture member, so it must
  // go before the executor leaves scope.
  service_.reset();
}

TEST_F(Reconcile, AMarkThatFindsTheRecordChangedPutsTheHostBack) {
  // The record changes after the reconcile has read it, so the plan runs but the mark that follows
  // finds another revision.
  Build(apply::kModeLinux, PlannerThatMovesTheRevision(*store_, planned_));
  StoreConfirmed(NamedConfig("old"));
  ReconcileOutcome got = Run();
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(base::Is(*got.error, kErrConfigChanged));
  EXPECT_EQ(got.error->Text(),
            "mark startup config reconciled: router config changed during operation");
  // The first plan is the reconcile, the second puts the host back after the refused mark.
  EXPECT_EQ(planned_.size(), 2U);
  EXPECT_TRUE(got.result.restore_plan.has_value() && got.result.restore_execution.has_value());
  EXPECT_EQ(AuditsOf("config.reconcile.failed").size(), 1U);
  EXPECT_EQ(Record().state, store::kConfigConfirmed);
}

// A live apply that an earlier run left pending: the next run confirms it only after it put
// it on the host in full from its snapshot, and rolls it back from it when it expires.
TEST_F(Reconcile, APendingApplyOfAnEarlierRun) {
  Build();
  StoreConfirmed(NamedConfig("old"));
  ApplyOutcome applied = Apply(NamedConfig("new"));
  ASSERT_FALSE(applied.error.has_value()) << applied.error->Text();
  ASSERT_EQ(Record().state, store::kConfigPendingConfirmation);

  // The next run, over the same store: start-up skips it, then the operator confirms.
  Build(apply::kModeLinux, Recording());
  ReconcileOutcome skipped = Run();
  ASSERT_FALSE(skipped.error.has_value()) << skipped.error->Text();
  ASSERT_TRUE(skipped.result.skipped);
  EXPECT_TRUE(planned_.empty());
  ConfirmOutcome confirmed = service_->lifecycle().ConfirmPendingLiveApply(ctx_, "alice");
  ASSERT_FALSE(confirmed.error.has_value()) << confirmed.error->Text();
  // This service did not apply the pending configuration itself, so confirming first runs a full
  // plan from the snapshot "old" to "new".
  EXPECT_EQ(planned_, (std::vector<std::string>{"old>new"}));
  EXPECT_EQ(Record().state, store::kConfigConfirmed);

  // Pending again, then left to expire after another restart.
  ApplyOutcome again = Apply(NamedConfig("newer"));
  ASSERT_FALSE(again.error.has_value()) << again.error->Text();
  Build(apply::kModeLinux, Recording());
  // Drops the pairs recorded by the confirmation and the second apply, leaving only what the
  // resumed rollback plans.
  planned_.clear();
  // Past the time allowed for confirming, so resuming rolls back at once instead of arming the
  // watchdog.
  clock_.Advance(seconds(121));
  PendingRollbackOutcome resumed =
      service_->lifecycle().ResumePendingLiveApplyWatchdog(ctx_, "system");
  ASSERT_FALSE(resumed.error.has_value()) << resumed.error->Text();
  EXPECT_TRUE(resumed.taken);
  // The snapshot is now "new", because the confirmation above made it the live configuration that
  // "newer" replaced.
  EXPECT_EQ(planned_, (std::vector<std::string>{"newer>new"})) << "from the pending one";
  EXPECT_EQ(Record().config.system.hostname, "new");
}

}  // namespace
}  // namespace corvane::service

/*
 * Puts reviews, reviewed applies and single-object changes through a real store and a test
 * executor, then compares the outcome, the stored record, the audit log and the plans that reached
 * the executor. The planner handed to Build is the main probe: it logs each planning call in
 * planned_, can interfere in the middle of an apply, and tags plans so that one of them can be
 * made to fail. A test usually stores its starting configuration after Build, takes the record as
 * a baseline, applies, and checks what moved. Tests that build a service per case open a store
 * named for that case first.
 */
#include "router/service/config/config_apply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "observability/metrics/report.h"
#include "router/compile/router_transition.h"
#include "router/service/config/config_apply_fixture_test.h"
#include "router/service/config/configuration.h"
#include "router/service/config/reconcile_fixture_test.h"
#include "router/service/core/telemetry.h"
#include "router/service/errors.h"
#include "testing/fake_rule_source_refresher.h"

namespace corvane::service {
namespace {

using std::chrono::seconds;

// Fires on UPDATE and not on INSERT, so a row must already exist for a commit to be refused. It is
// installed from the planner hook, after the starting configuration is stored, so the setup itself
// is not aborted.
constexpr std::string_view kRefuseConfigTrigger =
    "CREATE TRIGGER refuse_config BEFORE UPDATE ON router_config "
    "BEGIN SELECT RAISE(ABORT, 'config refused'); END;";

// Gives each test a planner to pass to Build and the log it fills. The planner captures the
// fixture, so the log goes on growing across services built in one test until the test clears it.
class ConfigApply : public ConfigApplyTest {
 protected:
  // The real compiler, with each call written down as "current>desired" ("-" for no
  // current side), `hook` run first with the call's number (from 1), and a step
  // "marker-<hostname>" appended to every plan so that a test can fail one plan alone.
  TransitionPlanner Recording(std::function<void(size_t)> hook = {}) {
    return [this, hook = std::move(hook)](
               const config::Config& current, const config::Config& desired,
               bool has) -> std::expected<compile::ApplyPlan, compile::TransitionFailure> {
      // Logged before the hook runs, so the size of planned_ is the number of the current call;
      // clearing planned_ starts the numbering again at 1. A first apply of "edge" on an empty
      // store logs "->edge", and a later one of "core" logs "edge>core".
      planned_.push_back((has ? current.system.hostname : "-") + ">" + desired.system.hostname);
      if (hook) hook(planned_.size());
      // This hostname passes validation, so the configuration reaches the planner and fails there.
      // The partial plan goes back with the error because callers must still be able to show how
      // far planning got.
      if (desired.system.hostname == "unbuildable") {
        compile::ApplyPlan partial;
        partial.id = "partial";
        return std::unexpected(compile::TransitionFailure{base::Error("render failed"), partial});
      }
      auto plan = compile::RouterTransitionPlan(current, desired, has);
      // The marker goes last, so the plan's real steps stand before it, and it carries the desired
      // hostname. An apply from "old" to "new" ends in "marker-new" and its rollback in
      // "marker-old", which lets FailOn break one and leave the other to succeed. A failed plan
      // passes through unmarked.
      if (plan) {
        compile::ApplyStep marker;
        marker.id = "marker-" + desired.system.hostname;
        marker.domain = "system";
        marker.action = "test.marker";
        plan->steps.push_back(std::move(marker));
      }
      return plan;
    };
  }

  // Another writer stores a configuration, as a concurrent commit would.
  void CommitBehindTheApply() {
    // Goes straight to the store, because the service is in the middle of its apply when the hook
    // calls this. The configuration written back is the one just read: the apply's commit is
    // refused although the content is the same, as the check is on the revision.
    const store::ConfigRecord now = Record();
    auto changed = store_->UpdateConfigRuntimeStateIfUnchanged(ctx_, now.config, now.updated_at,
                                                               {"system", "config.runtime", ""});
    EXPECT_TRUE(changed.has_value() && *changed);
  }

  // Holds the plans of reviews, applies and rollbacks alike, in call order. Storing a
  // configuration through the fixture adds no entry.
  std::vector<std::string> planned_;
};

// ---- dry run, end to end on the real store ----

TEST_F(ConfigApply, ReviewThenApplyCommitsTheReviewedConfig) {
  // The review and the apply each plan for themselves, so one round leaves two equal entries in
  // planned_. The apply does not reuse the plan the review returned.
  Build(apply::kModeDryRun, Recording());
  auto first = service_->configuration().CompileConfigReview(ctx_, NamedConfig("edge"));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(first->validation.valid);
  EXPECT_EQ(first->base, ConfigReviewBase{});
  EXPECT_FALSE(first->plan.steps.empty());
  EXPECT_TRUE(executor_->Plans().empty()) << "a review executes nothing";

  // The base says that nothing was stored, which still holds. The untidy reason must come out on
  // one line with single spaces, "first apply", and the blank action must fall back to
  // "config.apply".
  ApplyOutcome applied = service_->configuration().ApplyReviewedConfigWithAudit(
      ctx_, first->base, NamedConfig("edge"), "alice", "  first\n apply ", "  ");
  ASSERT_FALSE(applied.error.has_value()) << applied.error->Text();
  EXPECT_EQ(applied.result.config, first->config);
  EXPECT_FALSE(applied.result.snapshot.has_value()) << "nothing was stored before";
  EXPECT_FALSE(applied.result.pending_confirmation.has_value());
  ASSERT_TRUE(applied.result.execution.has_value());
  EXPECT_EQ(applied.result.execution->mode, apply::kModeDryRun);
  // A dry run has nothing on the host to wait for, so its commit goes directly to confirmed, with
  // no pending step in between.
  store::ConfigRecord stored = Record();
  EXPECT_EQ(stored.state, store::kConfigConfirmed);
  EXPECT_EQ(stored.config, first->config);
  EXPECT_EQ(Audits()[0].action, "config.apply");
  EXPECT_EQ(Audits()[0].summary, "config applied: first apply");
  EXPECT_EQ(service_->telemetry().ApplyMetrics({}).last_action, "config.apply");

  // The new base must carry the revision the first apply committed; that revision is what allows
  // the second apply through. With an empty reason, the snapshot's reason and the audit summary
  // lose their ": reason" tail.
  auto second = service_->configuration().CompileConfigReview(ctx_, NamedConfig("core"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->base,
            (ConfigReviewBase{true, std::string(store::kConfigConfirmed), stored.updated_at}));
  applied = service_->configuration().ApplyReviewedConfigWithAudit(
      ctx_, second->base, NamedConfig("core"), "alice", "", "config.apply");
  ASSERT_FALSE(applied.error.has_value()) << applied.error->Text();
  ASSERT_TRUE(applied.result.snapshot.has_value());
  EXPECT_EQ(applied.result.snapshot->reason, "pre-apply");
  EXPECT_EQ(Record().state, store::kConfigConfirmed);
  EXPECT_EQ(Record().config.system.hostname, "core");
  EXPECT_EQ(Audits()[0].summary, "config applied");
  EXPECT_EQ(planned_, (std::vector<std::string>{"->edge", "->edge", "edge>core", "edge>core"}));
}

// Preparation and validation come before the base is compared with the store, so a refused apply
// still returns the prepared configuration and a valid result, but no plan.
TEST_F(ConfigApply, AStaleReviewBaseIsRefusedBeforePlanning) {
  Build(apply::kModeDryRun, Recording());
  StoreConfirmed(NamedConfig("old"));
  const store::ConfigRecord older = Record();
  StoreConfirmed(NamedConfig("current"));
  const store::ConfigRecord stored = Record();
  const size_t audits = Audits().size();
  planned_.clear();

  // The older base has the same state as the stored record, so the revision alone gives it away.
  // The empty base must be read as "nothing may be stored", not as "no check wanted"; otherwise it
  // would overwrite a configuration its reviewer never saw.
  const ConfigReviewBase bases[] = {
      {true, std::string(store::kConfigConfirmed), older.updated_at},
      {},  // reviewed while nothing was stored
  };
  for (const ConfigReviewBase& base : bases) {
    SCOPED_TRACE(base.present ? "older revision" : "absent");
    ApplyOutcome got = service_->configuration().ApplyReviewedConfigWithAudit(
        ctx_, base, NamedConfig("new"), "alice", "", "");
    ASSERT_TRUE(got.error.has_value());
    EXPECT_TRUE(base::Is(*got.error, kErrConfigChanged));
    EXPECT_EQ(got.result.config.system.hostname, "new");
    EXPECT_TRUE(got.result.validation.valid);
    EXPECT_FALSE(got.result.plan.has_value());
  }
  EXPECT_TRUE(planned_.empty());
  EXPECT_TRUE(executor_->Plans().empty());
  EXPECT_EQ(Record(), stored);
  EXPECT_EQ(Audits().size(), audits);
}

// A change begun on an empty store carries no revision. ApplyMutation has to turn that into a
// demand that the store is still empty; if it skipped the check, the edited default document would
// replace the other writer's configuration.
TEST_F(ConfigApply, SingleObjectChangeBegunOnAnEmptyStoreLosesToAConcurrentCommit) {
  Build(apply::kModeDryRun);
  auto begun = apply_peer().ConfigForMutation(ctx_);
  ASSERT_TRUE(begun.has_value()) << begun.error().Text();
  EXPECT_EQ(begun->config, config::Default());
  EXPECT_FALSE(begun->expected_updated_at.has_value());

  StoreConfirmed(NamedConfig("other"));
  const store::ConfigRecord stored = Record();
  config::Config edited = begun->config;
  edited.system.hostname = "mine";
  ApplyOutcome lost = apply_peer().ApplyMutation(ctx_, begun->expected_updated_at, edited);
  ASSERT_TRUE(lost.error.has_value());
  EXPECT_TRUE(base::Is(*lost.error, kErrConfigChanged));
  EXPECT_EQ(Record(), stored);
  EXPECT_TRUE(executor_->Plans().empty());

  // Begun again from what is stored now, it carries the revision and commits.
  begun = apply_peer().ConfigForMutation(ctx_);
  ASSERT_TRUE(begun.has_value());
  ASSERT_TRUE(begun->expected_updated_at.has_value());
  EXPECT_TRUE(begun->expected_updated_at->Equal(stored.updated_at));
  // The edit starts again from the configuration just read. Sending the first edit with the new
  // revision would pass the check and still drop what the other writer stored.
  edited = begun->config;
  edited.system.hostname = "mine";
  ApplyOutcome won = apply_peer().ApplyMutation(ctx_, begun->expected_updated_at, edited);
  ASSERT_FALSE(won.error.has_value()) << won.error->Text();
  EXPECT_EQ(Record().config.system.hostname, "mine");
  EXPECT_EQ(Audits()[0].action, "network.update");
  EXPECT_EQ(Audits()[0].summary, "updated network lan");
}

// The run's error appears under two prefixes: the caller reads "network apply failed", while the
// audit entry adds that this happened before the commit. Telemetry keeps the requested action
// "config.apply", without the ".failed" that the audit action gets.
TEST_F(ConfigApply, AFailingDryRunIsAuditedOnceAndStoresNothing) {
  Build(apply::kModeDryRun, Recording());
  StoreConfirmed(NamedConfig("old"));
  const store::ConfigRecord stored = Record();
  const size_t audits = Audits().size();
  executor_->FailDryRunsToo();
  executor_->FailOn("marker-new", base::Error("boom"));

  ApplyOutcome got = Apply(NamedConfig("new"));
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Text(), "network apply failed: execute marker-new: boom");
  EXPECT_TRUE(got.result.execution.has_value());
  EXPECT_FALSE(got.result.rollback_plan.has_value()) << "a dry run is never rolled back";
  EXPECT_EQ(executor_->Plans().size(), 1U);
  EXPECT_EQ(Record(), stored);
  auto after = Audits();
  ASSERT_EQ(after.size(), audits + 1);
  EXPECT_EQ(after[0].action, "config.apply.failed");
  EXPECT_EQ(after[0].summary,
            "network apply failed before config commit: execute marker-new: boom");
  EXPECT_EQ(service_->telemetry().ApplyMetrics({}).last_action, "config.apply");
}

// Every refusal comes before the host, the store and the audit log are touched.
TEST_F(ConfigApply, RefusalsTouchNeitherHostNorStore) {
  // Both documents name the interface br0, once as a plain interface and once as a bridge over
  // eth1. The refusal concerns the step from the bridged one to the plain one, so it needs the
  // bridged one in the store.
  config::Config plain = NamedConfig("plain");
  plain.networks[0].interface.name = "br0";
  config::Config bridged = plain;
  bridged.system.hostname = "bridged";
  bridged.networks[0].interface.bridge = config::BridgeConfig{};
  bridged.networks[0].interface.bridge->members = {"eth1"};

  struct Case {
    std::string name;
    std::function<void()> setup;
    config::Config wanted;
    // A reference and not a copy, because the checks below choose their branch by comparing its
    // address with that of the global error.
    const base::Error& sentinel;
    bool planned;  // the result carries a plan
    std::string last_error;
  };
  const Case cases[] = {
      {"invalid config", [] {}, NamedConfig("bad_host!"), kErrInvalidConfig, false, ""},
      {"pending live apply", [this] { BeginPending(NamedConfig("pending"), seconds(90)); },
       NamedConfig("new"), kErrPendingLiveApply, false, ""},
      {"invalid transition", [this, &bridged] { StoreConfirmed(bridged); }, plain,
       kErrInvalidConfig, false, ""},
      {"plan does not compile", [] {}, NamedConfig("unbuildable"), kErrInvalidConfig, true,
       "compile apply plan: render failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenStore(c.name);
    Build(apply::kModeLinux, Recording());
    StoreConfirmed(NamedConfig("old"));
    // Runs on top of the stored "old", so a case can replace it or start a pending apply over it.
    // The record and the audit count are taken afterwards, which keeps the setup's own writes out
    // of the comparison.
    c.setup();
    const store::ConfigRecord stored = Record();
    const size_t audits = Audits().size();

    // Apply reads its base from the store at this moment, so the base is never stale here and the
    // refusal must come from the cause the case names.
    ApplyOutcome got = Apply(c.wanted);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_TRUE(base::Is(*got.error, c.sentinel)) << got.error->Text();
    EXPECT_EQ(got.result.config.system.hostname, c.wanted.system.hostname);
    EXPECT_EQ(got.result.plan.has_value(), c.planned);
    if (c.planned) {
      EXPECT_EQ(got.result.plan->id, "partial");
    }
    if (&c.sentinel == &kErrInvalidConfig) {
      EXPECT_FALSE(got.result.validation.valid);
      ASSERT_FALSE(got.result.validation.errors.empty());
      // A compile failure is added at the end of the validation errors, so a client that lists
      // those errors shows it too.
      if (!c.last_error.empty()) {
        EXPECT_EQ(got.result.validation.errors.back(), c.last_error);
      }
    }
    if (&c.sentinel == &kErrPendingLiveApply) {
      ASSERT_TRUE(got.result.pending_confirmation.has_value());
      EXPECT_EQ(got.result.pending_confirmation->seconds_remaining, 90);
      EXPECT_TRUE(got.result.validation.valid);
    }
    EXPECT_FALSE(got.result.execution.has_value());
    EXPECT_TRUE(executor_->Plans().empty());
    EXPECT_EQ(Record(), stored);
    EXPECT_EQ(Audits().size(), audits);
  }
}

// The cancellation comes from the planner hook, after the base was accepted and before anything
// runs, so the result has a plan and no execution. A derived context is cancelled, which leaves
// ctx_ usable for reading the record and audits afterwards.
TEST_F(ConfigApply, ACallerGoneBeforeExecutionStopsTheApply) {
  const base::Context caller = ctx_.WithCancel();
  Build(apply::kModeLinux, Recording([&caller](size_t) { caller.Cancel(); }));
  StoreConfirmed(NamedConfig("old"));
  const store::ConfigRecord stored = Record();
  const size_t audits = Audits().size();

  ApplyOutcome got = service_->configuration().ApplyReviewedConfigWithAudit(
      caller, {true, "confirmed", stored.updated_at}, NamedConfig("new"), "alice", "", "");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(base::Is(*got.error, base::kCanceled)) << got.error->Text();
  EXPECT_TRUE(got.result.plan.has_value());
  EXPECT_FALSE(got.result.execution.has_value());
  EXPECT_TRUE(executor_->Plans().empty());
  EXPECT_EQ(Record(), stored);
  EXPECT_EQ(Audits().size(), audits);
}

// An empty state is left out, but the zero time is still written, so a client must look at
// `present` and not at whether `updated_at` is there. A half second stays ".5" without padding.
TEST(ConfigReviewBase, JSONKeys) {
  ConfigReviewBase none;
  EXPECT_EQ(json::Encode(none), R"({"present":false,"updated_at":"0001-01-01T00:00:00Z"})");
  ConfigReviewBase stored{true, "confirmed", base::ParseRFC3339("2026-01-31T12:00:00.5Z").value()};
  EXPECT_EQ(json::Encode(stored),
            R"({"present":true,"state":"confirmed","updated_at":"2026-01-31T12:00:00.5Z"})");
}

// An invalid document or a failed compile still makes the call itself succeed, with the problem in
// the validation. The first never reaches the planner; the second does and brings back its partial
// plan. A pending apply, which blocks another apply, does not block a review.
TEST_F(ConfigApply, ReviewAnswersProblemsAsValidationAndIgnoresAPendingApply) {
  Build(apply::kModeLinux, Recording());
  auto invalid = service_->configuration().CompileConfigReview(ctx_, NamedConfig("bad_host!"));
  ASSERT_TRUE(invalid.has_value());
  EXPECT_FALSE(invalid->validation.valid);
  EXPECT_TRUE(invalid->plan.steps.empty());
  EXPECT_TRUE(planned_.empty());

  StoreConfirmed(NamedConfig("old"));
  BeginPending(NamedConfig("pending"), seconds(60));
  const store::ConfigRecord pending = Record();
  auto unbuildable =
      service_->configuration().CompileConfigReview(ctx_, NamedConfig("unbuildable"));
  ASSERT_TRUE(unbuildable.has_value()) << "a compile error is an answer";
  EXPECT_FALSE(unbuildable->validation.valid);
  EXPECT_EQ(unbuildable->validation.errors.back(), "compile apply plan: render failed");
  EXPECT_EQ(unbuildable->plan.id, "partial");
  EXPECT_EQ(unbuildable->base.state, store::kConfigPendingConfirmation);

  auto reviewed = service_->configuration().CompileConfigReview(ctx_, NamedConfig("next"));
  ASSERT_TRUE(reviewed.has_value());
  EXPECT_TRUE(reviewed->validation.valid);
  EXPECT_TRUE(reviewed->base.updated_at.Equal(pending.updated_at));
  // Planned from what is stored, the pending configuration, even in Linux mode.
  EXPECT_EQ(planned_, (std::vector<std::string>{"pending>unbuildable", "pending>next"}));
  EXPECT_TRUE(executor_->Plans().empty());
  EXPECT_EQ(Record(), pending);
}

// ---- Linux mode ----

TEST_F(ConfigApply, LinuxChangesOfALiveConfigWaitForConfirmation) {
  // Three pairs of live and wanted documents that differ in the intrusion settings plus something
  // that should not count: the refresh interval of a shield disabled on both sides, or the values
  // and time of an alias's last resolution.
  config::Config intrusion = NamedConfig("old");
  intrusion.security.intrusion.auto_refresh = !intrusion.security.intrusion.auto_refresh;
  config::Config shield_and_intrusion = intrusion;
  shield_and_intrusion.dns.shield.enabled = false;
  shield_and_intrusion.dns.shield.refresh_interval = "6h";
  config::Config shield_live = NamedConfig("old");
  shield_live.dns.shield.enabled = false;
  config::Config resolved_and_intrusion = intrusion;
  config::AddressAlias alias;
  alias.id = "cdn";
  alias.fqdns = {"cdn.example.net"};
  alias.resolve_status = "resolved";
  alias.resolved_values = {"192.0.2.10/32"};
  alias.last_resolve_attempt_at = "2026-01-31T12:00:00Z";
  resolved_and_intrusion.firewall.aliases.addresses = {alias};
  config::Config resolved_live = NamedConfig("old");
  alias.resolved_values = {"192.0.2.9/32"};
  alias.last_resolve_attempt_at = "2026-01-31T11:00:00Z";
  resolved_live.firewall.aliases.addresses = {alias};

  enum class Stored { kNothing, kInitialized, kConfirmed };
  struct Case {
    std::string name;
    std::string_view mode;
    Stored stored;
    config::Config live;
    config::Config wanted;
    bool pending;
    std::string first_plan;
  };
  // An apply waits for confirmation in Linux mode when a confirmed configuration is live and the
  // change is more than an intrusion one. Applying "old" over "old" waits as well, so finding no
  // difference is not a way round confirmation. An initialized record was never put on the host,
  // so Linux mode plans from nothing ("->new"), while a dry run plans from the record ("old>new").
  const Case cases[] = {
      {"nothing stored",
       apply::kModeLinux,
       Stored::kNothing,
       {},
       NamedConfig("new"),
       false,
       "->new"},
      {"initialized plans from nothing", apply::kModeLinux, Stored::kInitialized,
       NamedConfig("old"), NamedConfig("new"), false, "->new"},
      {"initialized in a dry run plans from it", apply::kModeDryRun, Stored::kInitialized,
       NamedConfig("old"), NamedConfig("new"), false, "old>new"},
      {"the same configuration again", apply::kModeLinux, Stored::kConfirmed, NamedConfig("old"),
       NamedConfig("old"), true, "old>old"},
      {"another hostname", apply::kModeLinux, Stored::kConfirmed, NamedConfig("old"),
       NamedConfig("new"), true, "old>new"},
      {"another hostname in a dry run", apply::kModeDryRun, Stored::kConfirmed, NamedConfig("old"),
       NamedConfig("new"), false, "old>new"},
      {"intrusion only", apply::kModeLinux, Stored::kConfirmed, NamedConfig("old"), intrusion,
       false, "old>old"},
      {"a disabled shield's settings with intrusion", apply::kModeLinux, Stored::kConfirmed,
       shield_live, shield_and_intrusion, false, "old>old"},
      {"fresh alias resolution with intrusion", apply::kModeLinux, Stored::kConfirmed,
       resolved_live, resolved_and_intrusion, false, "old>old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenStore(c.name);
    planned_.clear();
    Build(c.mode, Recording());
    if (c.stored == Stored::kInitialized) {
      ASSERT_TRUE(store_->InitializeConfig(ctx_, c.live, {"system", "config.init", ""}));
    } else if (c.stored == Stored::kConfirmed) {
      StoreConfirmed(c.live);
    }

    ApplyOutcome got = Apply(c.wanted, "change it");
    ASSERT_FALSE(got.error.has_value()) << got.error->Text();
    ASSERT_FALSE(planned_.empty());
    EXPECT_EQ(planned_[0], c.first_plan);
    const store::ConfigRecord after = Record();
    EXPECT_EQ(after.config, got.result.config);
    EXPECT_EQ(got.result.pending_confirmation.has_value(), c.pending);
    EXPECT_EQ(after.state, c.pending ? store::kConfigPendingConfirmation : store::kConfigConfirmed);
    EXPECT_EQ(lifecycle().Due().has_value(), c.pending);
    EXPECT_EQ(Audits()[0].action, c.pending ? "config.apply.pending" : "config.apply");
    // The snapshot depends on a record being stored, not on its being live: the initialized cases
    // get one too, although Linux mode plans them from nothing.
    EXPECT_EQ(got.result.snapshot.has_value(), c.stored != Stored::kNothing);
    if (got.result.snapshot) {
      EXPECT_EQ(got.result.snapshot->reason, "pre-apply: change it");
    }
  }
}

// The clock is fixed, so the deadline is exactly 30 seconds after now and all 30 are still
// remaining. The record names the pre-apply snapshot as its rollback target; the id in the answer
// must be the same one, or a rollback would restore something other than what was announced.
TEST_F(ConfigApply, APendingCommitCarriesItsDeadlineAndArmsTheWatchdog) {
  ServiceRuntime runtime;
  runtime.live_apply_confirm_timeout = seconds(30);
  Build(apply::kModeLinux, Recording(), std::move(runtime));
  StoreConfirmed(NamedConfig("old"));

  ApplyOutcome got = service_->configuration().ApplyReviewedConfigWithAudit(
      ctx_, {true, "confirmed", Record().updated_at}, NamedConfig("new"), "alice", "try it", "");
  ASSERT_FALSE(got.error.has_value()) << got.error->Text();
  const store::ConfigRecord pending = Record();
  EXPECT_EQ(pending.state, store::kConfigPendingConfirmation);
  ASSERT_TRUE(pending.pending_confirm_by.has_value());
  EXPECT_TRUE(pending.pending_confirm_by->Equal(clock_.Now().Add(seconds(30))));
  ASSERT_TRUE(got.result.snapshot.has_value());
  EXPECT_EQ(pending.pending_rollback_snapshot_id, got.result.snapshot->id);
  ASSERT_TRUE(got.result.pending_confirmation.has_value());
  EXPECT_TRUE(got.result.pending_confirmation->active);
  EXPECT_EQ(got.result.pending_confirmation->seconds_remaining, 30);
  EXPECT_EQ(got.result.pending_confirmation->rollback_snapshot_id, got.result.snapshot->id);
  EXPECT_TRUE(lifecycle().Due().has_value()) << "the watchdog is armed";
  EXPECT_TRUE(apply_peer().ExecutedHere(pending));
  auto audits = Audits();
  EXPECT_EQ(audits[0].action, "config.apply.pending");
  EXPECT_EQ(audits[0].summary, PendingApplyAuditSummary("try it", clock_.Now().Add(seconds(30))));
}

TEST_F(ConfigApply, AFailedLinuxExecutionRollsBackToTheLiveConfig) {
  Build(apply::kModeLinux, Recording());
  StoreConfirmed(NamedConfig("old"));
  const store::ConfigRecord stored = Record();
  // Fails the forward plan alone. The rollback plan ends in "marker-old", so it runs through, and
  // the executor sees two plans. The store needs no repair because execution comes before the
  // commit.
  executor_->FailOn("marker-new", base::Error("boom"));

  ApplyOutcome got = Apply(NamedConfig("new"));
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Text(), "network apply failed: execute marker-new: boom")
      << "a successful rollback is not mentioned";
  ASSERT_TRUE(got.result.execution.has_value());
  ASSERT_TRUE(got.result.rollback_execution.has_value());
  ASSERT_TRUE(got.result.rollback_plan.has_value());
  EXPECT_EQ(got.result.rollback_plan->steps.back().id, "marker-old");
  EXPECT_EQ(planned_, (std::vector<std::string>{"old>new", "new>old"}));
  EXPECT_EQ(executor_->Plans().size(), 2U);
  EXPECT_EQ(Record(), stored);
  EXPECT_EQ(Audits()[0].action, "config.apply.failed");
  EXPECT_FALSE(lifecycle().Due().has_value());
}

// A commit that fails after the host ran the plan puts the host back (Linux, with a live
// configuration) and always audits.
TEST_F(ConfigApply, CommitFailuresRestoreTheHostAndAudit) {
  struct Case {
    std::string name;
    std::string_view mode;
    // True stores "old" as confirmed, so there is a configuration to put back; false merely
    // initializes it, so no configuration is in force on the host.
    bool live;
    bool pending;  // the commit is the pending one
    bool changed;  // another writer commits first; otherwise the store refuses
    std::string error;
    std::vector<std::string> planned;
  };
  const std::string changed_text =
      "commit after network apply failed: router config changed during operation";
  // Just the prefix, since the store's own message follows it; this is why the error is compared
  // by its beginning.
  const std::string refused_text = "commit after network apply failed: ";
  const Case cases[] = {
      {"pending commit finds the record changed",
       apply::kModeLinux,
       true,
       true,
       true,
       changed_text,
       {"old>new", "new>old"}},
      // No configuration in force: the daemons the change starts are stopped.
      {"direct commit finds the record changed",
       apply::kModeLinux,
       false,
       false,
       true,
       changed_text,
       {"->new", "->new"}},
      {"pending commit refused by the store",
       apply::kModeLinux,
       true,
       true,
       false,
       refused_text,
       {"old>new", "new>old"}},
      {"direct intrusion-only commit refused by the store",
       apply::kModeLinux,
       true,
       false,
       false,
       refused_text,
       {"old>old", "old>old"}},
      {"dry-run commit finds the record changed",
       apply::kModeDryRun,
       true,
       false,
       true,
       changed_text,
       {"old>new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenStore(c.name);
    planned_.clear();
    // Call 1 is the apply's own plan, since storing the starting configuration does not plan. Call
    // 2 is the rollback's, and acting there again would commit a second time or try to create a
    // trigger that already exists.
    Build(c.mode, Recording([this, &c](size_t call) {
            if (call != 1) return;
            if (c.changed) {
              CommitBehindTheApply();
            } else {
              Sql(std::string(kRefuseConfigTrigger));
            }
          }));
    config::Config wanted = NamedConfig("new");
    if (c.live) {
      StoreConfirmed(NamedConfig("old"));
    } else {
      ASSERT_TRUE(
          store_->InitializeConfig(ctx_, NamedConfig("old"), {"system", "config.init", ""}));
    }
    // A live configuration in Linux mode commits directly only for an intrusion-only change, so
    // the hostname stays "old" and one flag is flipped. With "new" the case would take the pending
    // commit instead.
    if (c.live && !c.pending && c.mode == apply::kModeLinux) {
      wanted = NamedConfig("old");
      wanted.security.intrusion.auto_refresh = !wanted.security.intrusion.auto_refresh;
    }

    ApplyOutcome got = Apply(wanted);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->Text().rfind(c.error, 0), 0U) << got.error->Text();
    if (c.changed) {
      EXPECT_TRUE(base::Is(*got.error, kErrConfigChanged));
    }
    EXPECT_EQ(planned_, c.planned);
    const bool restored = c.planned.size() == 2;
    EXPECT_EQ(got.result.rollback_plan.has_value(), restored);
    EXPECT_EQ(got.result.rollback_execution.has_value(), restored);
    // A target's plan runs whole; the daemon stops of a change with none in force one by one.
    const bool one_by_one = restored && c.planned[1].starts_with("->");
    const size_t undo_runs = !restored    ? 0
                             : one_by_one ? got.result.rollback_plan->steps.size()
                                          : 1;
    // The 1 is the forward run, which succeeded; the failure came at the commit. The dry run
    // therefore stays at 1, a rollback to "old" makes 2, and with no configuration in force each
    // step of the undo plan adds one.
    EXPECT_EQ(executor_->Plans().size(), 1 + undo_runs);
    EXPECT_FALSE(got.result.pending_confirmation.has_value());
    EXPECT_FALSE(lifecycle().Due().has_value()) << "no watchdog for an apply never stored";
    EXPECT_NE(Record().config.system.hostname, "new");
    auto audits = Audits();
    EXPECT_EQ(audits[0].action, "config.apply.failed");
    EXPECT_EQ(audits[0].summary.rfind("config commit failed after network apply: ", 0), 0U)
        << audits[0].summary;
  }
}

// The refresh runs between the transition check and the plan; what it wrote is what is
// planned and committed, and its refusal stops the apply before the host is touched.
TEST_F(ConfigApply, RuleSourceStatusesOfTheApplyTimeRefreshAreCommitted) {
  for (const bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds ? "refreshed" : "refresh fails");
    OpenStore(succeeds ? "refreshed" : "fails");
    planned_.clear();
    testing::FakeRuleSourceRefresher refresher;
    refresher.Answer(
        {RuleStatus("b", succeeds ? "ok" : "error", succeeds ? 1 : 0, succeeds ? 20 : 0)},
        succeeds);
    ServiceRuntime runtime;
    runtime.intrusion_rule_sources = &refresher;
    Build(apply::kModeLinux, Recording(), std::move(runtime));
    StoreConfirmed(NamedConfig("old"));
    const store::ConfigRecord stored = Record();
    config::Config wanted = WithIntrusion({RuleSource("b", "https://rules.example/b.rules")}, {});
    // Keeps the hostname equal to the live one, so the change counts as intrusion-only and is
    // confirmed at once; another hostname would leave it pending.
    wanted.system.hostname = "old";

    ApplyOutcome got = Apply(wanted);
    ASSERT_EQ(refresher.Calls().size(), 1U);
    ASSERT_EQ(got.result.config.security.intrusion.rule_statuses.size(), 1U);
    EXPECT_EQ(got.result.config.security.intrusion.rule_statuses[0].status,
              succeeds ? "ok" : "error");
    if (!succeeds) {
      ASSERT_TRUE(got.error.has_value());
      EXPECT_EQ(got.error->Text(),
                "intrusion rule source refresh failed and no healthy rule files are available");
      // A failed refresh is not a fault of the document, so validation stays valid. The "error"
      // status is returned to the caller but not stored.
      EXPECT_TRUE(got.result.validation.valid);
      EXPECT_FALSE(got.result.plan.has_value());
      EXPECT_TRUE(planned_.empty());
      EXPECT_EQ(Record(), stored);
      continue;
    }
    ASSERT_FALSE(got.error.has_value()) << got.error->Text();
    ASSERT_EQ(executor_->Plans().size(), 1U);
    EXPECT_EQ(Record().state, store::kConfigConfirmed) << "an intrusion-only change";
    EXPECT_EQ(Record().config, got.result.config);
  }
}

// The single space trims to nothing and becomes "config.apply", with ".pending" added because the
// live change waits. The second half uses a dry run on an empty store, where the empty base is the
// right one and the direct commit adds no suffix, so the trimmed action shows unchanged in both
// audit and telemetry.
TEST_F(ConfigApply, AnEmptyActionIsConfigApplyAndASpacedOneIsTrimmed) {
  Build(apply::kModeLinux);
  StoreConfirmed(NamedConfig("old"));
  ApplyOutcome got = service_->configuration().ApplyReviewedConfigWithAudit(
      ctx_, {true, "confirmed", Record().updated_at}, NamedConfig("new"), "alice", "", " ");
  ASSERT_FALSE(got.error.has_value()) << got.error->Text();
  EXPECT_EQ(Audits()[0].action, "config.apply.pending");

  OpenStore("trimmed");
  Build(apply::kModeDryRun);
  got = service_->configuration().ApplyReviewedConfigWithAudit(
      ctx_, {}, NamedConfig("new"), "alice", "", "  mesh.gateway.policy.applied  ");
  ASSERT_FALSE(got.error.has_value()) << got.error->Text();
  EXPECT_EQ(Audits()[0].action, "mesh.gateway.policy.applied");
  EXPECT_EQ(service_->telemetry().ApplyMetrics({}).last_action, "mesh.gateway.policy.applied");
}

}  // namespace
}  // namespace corvane::service

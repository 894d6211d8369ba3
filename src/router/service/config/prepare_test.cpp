/*
 * Tests two stretches of a configuration change: preparing and validating the wanted
 * configuration, and cleaning up after its execution has failed. The steps are reached through
 * apply_peer(), so no whole apply has to run. The failure test arranges a store, a planner and an
 * executor for each case, calls FinishFailed once, then checks the returned error, the rollback
 * recorded in the result, the plans the executor received and the audit entry. Stored state must
 * be the same before and after.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/normalize.h"
#include "observability/metrics/report.h"
#include "router/compile/router_transition.h"
#include "router/service/config/config_apply_fixture_test.h"
#include "router/service/config/configuration.h"
#include "router/service/core/telemetry.h"

namespace corvane::service {
namespace {

TEST_F(ConfigApplyTest, PreparationImposesTheListenAddressOnANormalisedCopy) {
  ServiceRuntime runtime;
  // Differs from the address in the document below, so the result shows which of the two wins.
  runtime.management_listen = "127.0.0.1:9443";
  Build(apply::kModeLinux, {}, std::move(runtime));
  config::Config raw = config::Default();
  // The surrounding spaces give normalisation something to do, so a preparation that skipped it
  // would fail the comparison below.
  raw.system.hostname = "  Edge  ";
  raw.system.management_listen = "0.0.0.0:8088";
  const config::Config before = raw;

  ConfigPreparation prepared = apply_peer().Prepare(ctx_, raw);
  EXPECT_EQ(prepared.config.system.management_listen, "127.0.0.1:9443");
  config::Config want = config::Normalize(raw);
  want.system.management_listen = "127.0.0.1:9443";
  // Normalising the expected value once more after the address is set shows that the prepared
  // document is itself in normal form, which validation relies on because it does not normalise
  // again.
  EXPECT_EQ(prepared.config, config::Normalize(want));
  EXPECT_TRUE(prepared.warnings.empty());
  EXPECT_EQ(raw, before) << "the input is never changed";
}

TEST_F(ConfigApplyTest, PrepareAndValidateJudgesThePreparedConfig) {
  Build();
  config::Config good = NamedConfig("edge");
  PreparedConfig ok = apply_peer().PrepareAndValidate(ctx_, good);
  EXPECT_TRUE(ok.validation.valid);
  EXPECT_TRUE(ok.validation.errors.empty());
  // The public entry follows the same path and returns only the validation, so both results must
  // be equal.
  EXPECT_EQ(service_->configuration().ValidateConfig(ctx_, good), ok.validation);

  config::Config bad = NamedConfig("bad_host!");
  PreparedConfig refused = apply_peer().PrepareAndValidate(ctx_, bad);
  EXPECT_FALSE(refused.validation.valid);
  ASSERT_FALSE(refused.validation.errors.empty());
  // rfind with position 0 tests for a prefix: the message has to begin with the path of the
  // offending field.
  EXPECT_EQ(refused.validation.errors[0].rfind("system.hostname ", 0), 0U)
      << refused.validation.errors[0];
  // A refused configuration is still handed back as prepared, so the caller can see what was
  // judged.
  EXPECT_EQ(refused.config.system.hostname, "bad_host!");
  EXPECT_FALSE(store_->LoadConfigRecord(ctx_)->has_value()) << "validation reads no store";
}

// The failed-execution road, by itself: what is planned back, what the answer says, what
// is audited.
TEST_F(ConfigApplyTest, FailedExecutionRollsBackToTheTargetAndAudits) {
  // The flags are independent, so a case can combine failures. The tail lists the rollback problem
  // before the audit problem.
  struct Case {
    std::string name;
    bool target = true;
    bool compile_fails = false;
    bool rollback_fails = false;
    bool audit_fails = false;
    std::string tail;  // after "network apply failed: execute step-009: boom"
  };
  const Case cases[] = {
      {.name = "no configuration in force", .target = false, .tail = ""},
      {.name = "rolled back", .tail = ""},
      {.name = "rollback plan does not compile",
       .compile_fails = true,
       .tail = "; rollback plan compile failed: render failed"},
      {.name = "rollback fails",
       .rollback_fails = true,
       .tail = "; rollback apply failed: execute step-001: boom"},
      {.name = "audit fails",
       .target = false,
       .audit_fails = true,
       .tail = "; audit failed: append audit: audit refused"},
      {.name = "rollback and audit fail",
       .rollback_fails = true,
       .audit_fails = true,
       .tail = "; rollback apply failed: execute step-001: boom; audit failed: append audit: "
               "audit refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Store and service are set up anew inside the loop, since the plan and audit counts below are
    // those of one case alone.
    OpenStore(c.name);
    // The planner keeps a reference to c, which is valid because the cases array outlives the
    // loop.
    Build(apply::kModeLinux,
          [&c](const config::Config& current, const config::Config& desired,
               bool has) -> std::expected<compile::ApplyPlan, compile::TransitionFailure> {
            if (c.compile_fails) {
              return std::unexpected(compile::TransitionFailure{base::Error("render failed"), {}});
            }
            return compile::RouterTransitionPlan(current, desired, has);
          });
    StoreConfirmed(NamedConfig("old"));
    const store::ConfigRecord stored = Record();
    // Failures are armed only once the old configuration is stored, so they strike the rollback or
    // its audit and not the set-up.
    if (c.rollback_fails) executor_->FailOn("step-001", base::Error("boom"));
    if (c.audit_fails) Sql(std::string(kRefuseAuditTrigger));
    const size_t audits = Audits().size();

    ApplyResult result;
    result.config = NamedConfig("new");
    std::optional<config::Config> target;
    if (c.target) target = NamedConfig("old");
    // Wraps "boom" with %w, giving the text that the expected errors repeat and a chain that
    // base::Is can follow.
    const base::Error run_err = base::Errorf("execute step-009: %w", base::Error("boom"));
    base::Error err = apply_peer().FinishFailed(ctx_, result, target, run_err);

    EXPECT_EQ(err.Text(), "network apply failed: execute step-009: boom" + c.tail);
    EXPECT_TRUE(base::Is(err, run_err)) << "the execution error stays reachable";
    // A rollback that fails while executing still counts as run, and its plan and execution stay
    // in the result. With a target whose plan does not compile, both ran and stopped are false and
    // neither field is set.
    const bool ran = c.target && !c.compile_fails;
    // With none in force, the daemons the change starts are stopped, each step on its own.
    const bool stopped = !c.target;
    EXPECT_EQ(result.rollback_plan.has_value(), ran || stopped);
    EXPECT_EQ(result.rollback_execution.has_value(), ran || stopped);
    if (ran) {
      // A rollback to a target reaches the executor as one plan with its steps together, whereas
      // the stopping of daemons arrives as one plan per step.
      ASSERT_EQ(executor_->Plans().size(), 1U);
      EXPECT_EQ(result.rollback_plan->steps.size(), executor_->Plans()[0].steps.size());
    } else if (stopped) {
      ASSERT_TRUE(result.rollback_plan.has_value());
      ASSERT_FALSE(result.rollback_plan->steps.empty());
      EXPECT_EQ(executor_->Plans().size(), result.rollback_plan->steps.size());
      for (const compile::ApplyStep& step : result.rollback_plan->steps) {
        EXPECT_TRUE(step.description.starts_with("stop what the failed change started"));
      }
    } else {
      EXPECT_TRUE(executor_->Plans().empty());
    }
    EXPECT_EQ(Record(), stored) << "nothing committed";
    EXPECT_TRUE(service_->telemetry().ApplyMetrics({}).last_action.empty())
        << "a rollback is not recorded";
    // With the audit refused there is no new entry to examine; the error tail has already been
    // checked.
    if (c.audit_fails) continue;
    auto after = Audits();
    ASSERT_EQ(after.size(), audits + 1);
    EXPECT_EQ(after[0].action, "config.apply.failed");
    EXPECT_EQ(after[0].actor, "alice");
    // The summary names only the execution error, even in the cases where the rollback failed too.
    EXPECT_EQ(after[0].summary,
              "network apply failed before config commit: execute step-009: boom");
  }
}

}  // namespace
}  // namespace corvane::service

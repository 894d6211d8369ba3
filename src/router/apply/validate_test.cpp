/*
 * Tests what Executor::ValidateLinuxPlan refuses before a plan is applied: missing appliers, bad
 * step metadata, wrong step order, unusable payloads and a failing live environment. Plans come
 * from PlanOf or EveryAction or are built by hand, and refusals are judged by their exact error
 * text, so the wording is part of what is tested. The fakes record calls in one log, and an empty
 * log shows that a refused plan did not get as far as the live preflight. Each table row gets its
 * own Fixture, so recorded calls do not carry over between rows.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "router/apply/executor.h"
#include "router/apply/test_plans.h"

namespace corvane::apply {
namespace {

using compile::ApplyPlan;
using compile::ApplyStep;
using testplans::EveryAction;
using testplans::Step;
using Fixture = testplans::Rig;

TEST(ValidateLinuxPlan, RequiresTheBaseAppliersAndTheServiceApplierOfAStep) {
  Fixture f;
  const Appliers all = f.fakes.All();
  const std::vector<std::function<void(Appliers&)>> missing = {
      [](Appliers& a) { a.interfaces = nullptr; }, [](Appliers& a) { a.routes = nullptr; },
      [](Appliers& a) { a.sysctls = nullptr; },    [](Appliers& a) { a.dnsmasq = nullptr; },
      [](Appliers& a) { a.firewall = nullptr; },
  };
  for (const auto& drop : missing) {
    // A new copy each round keeps exactly one applier missing; dropping from the full set itself
    // would let the gaps pile up.
    Appliers appliers = all;
    drop(appliers);
    // Building the executor with a gap reports nothing. The gap comes out in ValidateLinuxPlan,
    // even for a plan without steps.
    const Executor executor = Executor::Linux(appliers, f.log.logger(), f.clock);
    base::Status s = executor.ValidateLinuxPlan(base::Context::Background(), ApplyPlan{});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(),
              "linux apply mode requires interface, route, sysctl, dnsmasq and firewall appliers");
  }

  // The required set has no unbound applier, which is demanded only once a plan holds a step for
  // it, so this message names the step. A disabled payload does not lift the demand.
  const Executor required = Executor::Linux(f.fakes.Required(), f.log.logger(), f.clock);
  ApplyPlan plan;
  plan.AddStep(Step("services.unbound.apply", compile::UnboundPayload{}));  // disabled
  base::Status s = required.ValidateLinuxPlan(base::Context::Background(), plan);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "preflight step-001: linux apply mode requires unbound applier");

  // Intrusion detection is an addon: its missing applier degrades the step later instead.
  ApplyPlan ids;
  ids.AddStep(Step("security.intrusion.apply", intrusion::Artifact{}));
  EXPECT_TRUE(required.ValidateLinuxPlan(base::Context::Background(), ids));
}

// Builds a plan from (id, action) pairs by copying the matching step of EveryAction, so domain and
// payload fit the action and a case fails only for what it changes.
ApplyPlan PlanOf(std::vector<std::pair<std::string, std::string>> id_actions) {
  const ApplyPlan every = EveryAction();
  ApplyPlan plan;
  for (auto& [id, action] : id_actions) {
    ApplyStep step;
    // The scan does not stop at a match, so the last step with the action wins. An action that
    // EveryAction lacks leaves a default ApplyStep.
    for (const ApplyStep& s : every.steps) {
      if (s.action == action) step = s;
    }
    // Set after the copy, which would otherwise bring in the id of the copied step. Blank,
    // overlong and repeated ids are kept as given.
    step.id = id;
    plan.steps.push_back(step);
  }
  return plan;
}

TEST(ValidateLinuxPlan, ChecksIDsAndOrder) {
  const std::string id128(128, 'a');
  struct Case {
    std::string name;
    ApplyPlan plan;
    std::string want;  // empty: passes
  };
  // PlanOf looks steps up by action, so a blank or misspelt field has to be written into the
  // finished plan.
  ApplyPlan blank_domain = PlanOf({{"a", "system.sysctl.ensure"}, {"b", "system.sysctl.ensure"}});
  blank_domain.steps[1].domain = " ";
  ApplyPlan blank_action = PlanOf({{"a", "system.sysctl.ensure"}});
  blank_action.steps[0].action = "\t";
  ApplyPlan unknown = PlanOf({{"a", "system.sysctl.ensure"}});
  unknown.steps[0].action = "system.Sysctl.ensure";
  // Metadata errors name the step by its position, counted from 1, while later ones name it by its
  // id. Ids are compared after trimming: "step-1" and " step-1\t" are duplicates. Rows with two
  // faults pin the order of the checks: in "metadata before order" the blank third id is reported
  // although step 2 already breaks the nftables rule.
  const std::vector<Case> cases = {
      {"empty plan", ApplyPlan{}, ""},
      {"128 characters", PlanOf({{id128, "system.sysctl.ensure"}}), ""},
      {"129 characters",
       PlanOf({{"a", "system.sysctl.ensure"}, {id128 + "a", "system.sysctl.ensure"}}),
       "preflight step 2: step id must be at most 128 runes"},
      {"blank id", PlanOf({{" \t", "system.sysctl.ensure"}}),
       "preflight step 1: step id is required"},
      {"space inside", PlanOf({{"step 1", "system.sysctl.ensure"}}),
       "preflight step 1: step id contains unsupported characters"},
      {"slash", PlanOf({{"step/1", "system.sysctl.ensure"}}),
       "preflight step 1: step id contains unsupported characters"},
      {"every allowed character", PlanOf({{"Az09_.:-", "system.sysctl.ensure"}}), ""},
      {"blank domain", blank_domain, "preflight step 2: step domain is required"},
      {"blank action", blank_action, "preflight step 1: step action is required"},
      {"unknown action", unknown, "preflight a: unsupported action \"system.Sysctl.ensure\""},
      {"duplicates by white space",
       PlanOf({{"step-1", "system.sysctl.ensure"}, {" step-1\t", "system.sysctl.ensure"}}),
       "preflight step-1: duplicate step id"},
      {"nftables then intrusion twice",
       PlanOf({{"a", "firewall.nftables.apply"},
               {"b", "security.intrusion.apply"},
               {"c", "security.intrusion.apply"}}),
       ""},
      {"nftables, intrusion, sysctl",
       PlanOf({{"fw", "firewall.nftables.apply"},
               {"b", "security.intrusion.apply"},
               {"c", "system.sysctl.ensure"}}),
       "preflight fw: only optional addon steps may run after nftables apply"},
      {"two nftables steps",
       PlanOf({{"fw1", "firewall.nftables.apply"}, {"fw2", "firewall.nftables.apply"}}),
       "preflight fw2: duplicate nftables apply step"},
      {"metadata before order",
       PlanOf({{"fw", "firewall.nftables.apply"},
               {"b", "system.sysctl.ensure"},
               {"", "system.sysctl.ensure"}}),
       "preflight step 3: step id is required"},
      {"order before payloads",
       [] {
         ApplyPlan p = PlanOf({{"a", "system.sysctl.ensure"},
                               {"fw", "firewall.nftables.apply"},
                               {"c", "system.sysctl.ensure"}});
         // This payload alone would be refused as invalid, and it sits in the first step; the
         // expected order error shows that the order of the whole plan is checked before any
         // payload.
         p.steps[0].payload = compile::RawPayload{"{}"};
         return p;
       }(),
       "preflight fw: only optional addon steps may run after nftables apply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    base::Status s = f.Validate(c.plan);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.want);
    EXPECT_TRUE(f.fakes.log.Calls().empty());  // no preflight after a failed check
  }
}

TEST(ValidateLinuxPlan, RefusesPlansReadBackFromJSON) {
  Fixture f;
  ApplyPlan plan = EveryAction();
  // Every step gets a raw payload, so the expected error also shows that checking stops at the
  // first step.
  for (ApplyStep& step : plan.steps) step.payload = compile::RawPayload{R"({"interface":"eth0"})"};
  base::Status s = f.Validate(plan);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "preflight step-001: invalid payload for interface.delete");
  EXPECT_TRUE(f.fakes.log.Calls().empty());
}

TEST(ValidateLinuxPlan, RunsTheLivePreflightLast) {
  Fixture f;
  EXPECT_TRUE(f.Validate(ApplyPlan{}));
  EXPECT_TRUE(f.Validate(EveryAction()));
  // The number in each recorded call follows the plan: 0 for the empty one, 18 for EveryAction.
  EXPECT_EQ(f.fakes.log.Calls(),
            (std::vector<std::string>{"PreflightPlan(0)", "PreflightPlan(18)"}));

  const base::Error busy("eth0 is owned by another program");
  // FailOn is keyed by the recorded call text, so the failure hits the empty plan. The prefix
  // added to the message must still let base::Is find the original error.
  f.fakes.log.FailOn("PreflightPlan(0)", busy);
  base::Status s = f.Validate(ApplyPlan{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "preflight live environment: eth0 is owned by another program");
  EXPECT_TRUE(base::Is(s.error(), busy));

  // An interfaces applier without the capability: no live check.
  Appliers bare = f.fakes.All();
  bare.interfaces = &f.fakes.bare_interfaces;
  // The log still holds the calls made above, which would fail the check for an empty log below.
  f.fakes.log.Clear();
  EXPECT_TRUE(Executor::Linux(bare, f.log.logger(), f.clock)
                  .ValidateLinuxPlan(base::Context::Background(), ApplyPlan{}));
  EXPECT_TRUE(f.fakes.log.Calls().empty());
}

}  // namespace
}  // namespace corvane::apply

// The plan that stops what a failed plan started: only its daemons, disabled, last first.
#include "router/compile/daemon_stop.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "router/compile/router_transition.h"
#include "testing/config_testdata.h"

namespace corvane::compile {
namespace {

TEST(DaemonStopPlan, DisablesEachDaemonStepInReverseAndNothingElse) {
  // Starts from an empty configuration, so the services of the rich document appear as new.
  auto plan = RouterTransitionPlan({}, testing::LoadConfig(COMPILE_TESTDATA, "rich"), false);
  ASSERT_TRUE(plan) << plan.error().error.Text();
  const ApplyPlan stop = DaemonStopPlan(*plan);

  std::vector<std::string> want;
  for (auto it = plan->steps.rbegin(); it != plan->steps.rend(); ++it) {
    // The expected list comes from name prefixes and not from the code's own action list, so a new
    // "services." action missing there makes the test fail.
    if (it->action.starts_with("services.") || it->action == "network.ha.vrrp.apply" ||
        it->action == "telemetry.flow_export.apply" || it->action == "security.intrusion.apply") {
      want.push_back(it->action);
    }
  }
  std::vector<std::string> got;
  for (const ApplyStep& step : stop.steps) {
    got.push_back(step.action);
    SCOPED_TRACE(step.action);
    // The name is already pushed, so the size is the step's position counted from one.
    EXPECT_EQ(step.id, StepID(got.size()));
    std::visit(
        [](const auto& payload) {
          if constexpr (requires { payload.enabled; }) {
            EXPECT_FALSE(payload.enabled);
          } else {
            // Such a payload would be copied without being disabled, and its step would stop
            // nothing.
            ADD_FAILURE() << "a payload without an enabled flag";
          }
        },
        step.payload);
  }
  EXPECT_EQ(got, want);
  // Keeps the comparison above from passing on two nearly empty lists.
  EXPECT_GE(got.size(), 6U) << "the rich document runs most daemons";
  EXPECT_EQ(stop.id, plan->id);
  EXPECT_TRUE(DaemonStopPlan(ApplyPlan{}).steps.empty());
}

}  // namespace
}  // namespace corvane::compile

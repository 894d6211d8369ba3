// The dnsmasq manager in the executor's dnsmasq slot: a plan's dnsmasq step reaches its set
// apply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dhcpdns/dnsmasq/manager.h"
#include "dhcpdns/dnsmasq/manager_test_rig.h"
#include "router/apply/executor.h"
#include "router/compile/plan.h"
#include "testing/fake_appliers.h"
#include "testing/fake_clock.h"

namespace corvane::dnsmasq {
namespace {

using testrig::Rig;

std::string Conf(const Rig& rig, const std::string& id) { return rig.Make(id).config_path; }

TEST(ApplyDNSMasqSet, IsWhatThePlanExecutorCalls) {
  Rig rig;
  testing::FakeApplierSet fakes;
  testing::FakeClock clock;
  apply::Appliers appliers = fakes.Required();
  appliers.dnsmasq = &rig.manager;
  const apply::Executor executor = apply::Executor::Linux(appliers, rig.log.logger(), clock);
  compile::ApplyPlan plan;
  plan.AddStep(compile::MakeStep<compile::Action::kDNSMasqApply>(
      "apply managed dnsmasq DHCP/DNS config",
      Rig::Set({rig.Make("default"), rig.Make("vrf-a-1", "a")})));

  apply::Execution run = executor.Execute(base::Context::Background(), plan);
  ASSERT_FALSE(run.error) << run.error->Text();
  EXPECT_EQ(run.result.steps->at(0).status, "applied");
  // Only the set apply starts an instance inside its VRF.
  using Argv = std::vector<std::string>;
  EXPECT_EQ(rig.host.Calls("ip"), (std::vector<Argv>{{"ip", "vrf", "exec", "a", "dnsmasq",
                                                      "--conf-file=" + Conf(rig, "vrf-a-1")}}));
}

}  // namespace
}  // namespace corvane::dnsmasq

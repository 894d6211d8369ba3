// The adapter in the plan executor's interface, route and sysctl slots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/linuxcmd/adapter.h"
#include "router/apply/executor.h"
#include "router/compile/plan.h"
#include "testing/fake_clock.h"
#include "testing/fake_linux_command.h"
#include "testing/fake_process_probe.h"
#include "testing/fake_runner.h"
#include "testing/recording_log.h"

namespace corvane::linuxcmd {
namespace {

// Id, domain and description are the same for every step, also for the sysctl and interface ones:
// the tests hand each step to ExecuteStep by itself, so only action and payload tell them apart.
compile::ApplyStep RoutingStep(std::string action, compile::Payload payload) {
  compile::ApplyStep step;
  step.id = "step-001";
  step.domain = "routing";
  step.action = std::move(action);
  step.description = "test step";
  step.payload = std::move(payload);
  return step;
}

// Member order matters: the adapter is built from the log, runner, probe and command above it, and
// the executor keeps pointers to the adapter and the clock. A copied or moved Rig would leave its
// executor pointing into the old one. The dnsmasq and firewall slots stay null, so Execute would
// refuse any plan here; the tests call ExecuteStep instead.
struct Rig {
  testing::RecordingLog log;
  testing::FakeClock clock;
  testing::FakeRunner runner;
  testing::FakeProcessProbe probe;
  testing::FakeLinuxCommand command;
  Adapter adapter{log.logger(), runner, probe, {}, command.Func()};
  apply::Executor executor = apply::Executor::Linux(
      apply::Appliers{.interfaces = &adapter, .routes = &adapter, .sysctls = &adapter},
      log.logger(), clock);
};

TEST(AdapterInExecutor, RefusesAnIPv6DefaultGatewayTheExecutorLetsThrough) {
  for (const char* action : {"route.default.ensure", "route.default.remove"}) {
    SCOPED_TRACE(action);
    // A fresh rig for each action, so that the empty command list below speaks for this action
    // alone.
    Rig rig;
    auto got = rig.executor.ExecuteStep(
        base::Context::Background(),
        RoutingStep(action, compile::DefaultRoutePayload{"wan", "wan0", "2001:db8::1"}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "gateway must be an IPv4 address");
    // The refusal must come before any command runs, so the host's routes stay as they were.
    EXPECT_TRUE(rig.command.Lines().empty());
  }
}

TEST(AdapterInExecutor, RunsRouteAndSysctlSteps) {
  Rig rig;
  // wan0 lists no default route, so nothing is deleted there after its route at metric 100 is set.
  rig.command.On("ip -4 -j route show default dev wan0", "[]");
  compile::WANFailoverPayload failover;
  failover.id = "wan-failover";
  failover.members = {{"wan", "wan0", "192.0.2.2", 100}, {"wan2", "wan1", "198.51.100.2", 200}};
  // wan1 still lists a default route without a metric, which counts as metric 0 and would win over
  // the new one at 200. The adapter must therefore delete it, naming metric 0.
  rig.command.On("ip -4 -j route show default dev wan1",
                 R"([{"dst":"default","gateway":"198.51.100.2","flags":[]}])");
  ASSERT_TRUE(rig.executor.ExecuteStep(base::Context::Background(),
                                       RoutingStep("route.failover.ensure", failover)));
  ASSERT_TRUE(rig.executor.ExecuteStep(
      base::Context::Background(),
      RoutingStep("system.sysctl.ensure", compile::SysctlPayload{"net.ipv4.ip_forward", "1"})));
  // The order is part of the check: each member's route is set before its link is listed, and the
  // old route on wan1 goes only once its replacement at metric 200 is in place.
  EXPECT_EQ(rig.command.Lines(),
            (std::vector<std::string>{
                "ip route replace default via 192.0.2.2 dev wan0 metric 100",
                "ip -4 -j route show default dev wan0",
                "ip route replace default via 198.51.100.2 dev wan1 metric 200",
                "ip -4 -j route show default dev wan1",
                "ip route del default via 198.51.100.2 dev wan1 metric 0",
                "sysctl -w net.ipv4.ip_forward=1",
            }));
}

TEST(AdapterInExecutor, OffersTheNetworkManagerHandOffAndRunsInterfaceSteps) {
  Rig rig;
  // Makes the lookup of nmcli fail, as on a host without it; the step must still succeed and run
  // nothing further.
  rig.command.Fail("sh -c command -v nmcli", "");
  compile::NetworkManagerPayload nm;
  nm.interface = "wan0";
  nm.role = "wan";
  ASSERT_TRUE(rig.executor.ExecuteStep(base::Context::Background(),
                                       RoutingStep("interface.network_manager.reconcile", nm)));
  compile::InterfacePayload up;
  up.interface = "lan0";
  ASSERT_TRUE(rig.executor.ExecuteStep(base::Context::Background(), RoutingStep("interface.link.up", up)));
  const std::vector<std::string> lines = rig.command.Lines();
  // Stops the test here on a wrong count, since the lines below index the list.
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(lines[0].starts_with("sh -c command -v nmcli")) << lines[0];
  EXPECT_EQ(lines[1], "ip link set dev lan0 up");
}

}  // namespace
}  // namespace corvane::linuxcmd

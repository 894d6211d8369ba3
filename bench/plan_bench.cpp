// The network and route passes of the plan compiler over a large configuration: per scale
// unit 256 networks (WANs on VLANs, bridged LANs in 16 VRFs), 2,000 static routes, 200
// policy routes and 50 WAN groups, against a live configuration where a tenth of every
// list differs. Run at scale 1 and 2: the second should cost about twice the first. On a
// loaded machine compare the fastest of several repetitions
// (--benchmark_repetitions=12 --benchmark_format=json), not one run's figure.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "base/format.h"
#include "config/config.h"
#include "router/compile/network_transition.h"
#include "router/compile/route_steps.h"

namespace corvane {
namespace {

using base::Sprintf;

config::NetworkConfig Network(int i) {
  config::NetworkConfig n;
  n.id = Sprintf("net%d", i);
  n.cidr = Sprintf("10.%d.%d.0/24", i / 250, i % 250);
  if (i % 8 == 0) {
    n.interface.name = Sprintf("eth0.%d", i + 2);
    n.interface.role = "wan";
    n.interface.mode = i % 16 == 0 ? "static" : "dhcp";
    n.interface.address = Sprintf("100.64.%d.%d/24", i / 250, i % 250 + 1);
    n.interface.gateway = Sprintf("100.64.%d.254", i / 250);
    n.interface.vlan = config::VLANConfig{"eth0", i + 2};
  } else {
    n.interface.name = Sprintf("br%d", i);
    n.interface.role = "lan";
    n.interface.mode = "static";
    n.interface.address = Sprintf("10.%d.%d.1/24", i / 250, i % 250);
    n.interface.mtu = 1500;
    n.interface.bridge = config::BridgeConfig{{Sprintf("eth%d", i + 1)}, false, false, {}};
    n.interface.vrf = config::VRFConfig{Sprintf("vrf%d", i % 16), 100 + i % 16};
  }
  return n;
}

config::Config Large(int scale, int variant) {
  config::Config c;
  const int networks = 256 * scale;
  for (int i = 0; i < networks; ++i) c.networks.push_back(Network(i));
  for (int i = 0; i < 2000 * scale; ++i) {
    c.routing.static_routes.push_back({Sprintf("s%d", i),
                                       Sprintf("172.%d.%d.0/24", 16 + i / 250 % 16, i % 250), "",
                                       Sprintf("net%d", i % networks), i % 10 < variant ? 5 : 0});
  }
  for (int i = 0; i < 200 * scale; ++i) {
    c.routing.policy_routes.push_back({Sprintf("p%d", i), true, Sprintf("net%d", i % networks), "",
                                       Sprintf("net%d", (i % 32) * 8 % networks), "", 1000 + i,
                                       10000 + i + (i % 10 < variant ? 1 : 0)});
  }
  for (int g = 0; g < 25 * scale; ++g) {
    config::WANFailover f{Sprintf("f%d", g), true, "icmp", {}, {"1.1.1.1"}};
    config::WANLoadBalance lb{Sprintf("lb%d", g), true, 0, "", {}, {}};
    for (int m = 0; m < 2; ++m) {
      const std::string id = Sprintf("net%d", ((g * 2 + m) * 8) % networks);
      f.members.push_back({id, "", g % 10 < variant ? 7 : 0});
      lb.members.push_back({id, "", 0});
    }
    c.routing.failover.push_back(std::move(f));
    c.routing.load_balance.push_back(std::move(lb));
  }
  return c;
}

void BM_NetworkAndRoutePasses(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  const config::Config current = Large(scale, 1);
  const config::Config desired = Large(scale, 0);
  size_t steps = 0;
  for (auto _ : state) {
    compile::ApplyPlan plan = compile::NetworkTransitionPlan(current, desired, true);
    compile::AppendStaticRouteSteps(plan, true, current, desired);
    compile::AppendPolicyRouteSteps(plan, true, current, desired);
    compile::AppendWANFailoverSteps(plan, true, current, desired);
    compile::AppendWANLoadBalanceSteps(plan, true, current, desired);
    steps = plan.steps.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_NetworkAndRoutePasses)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();

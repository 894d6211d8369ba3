/*
 * Tests the route section of a plan from the configuration down to step texts and payloads. The
 * tests build small configurations on the networks of Base(), run the four public functions
 * through Routes() and compare the resulting steps. Others call the payload builder or the
 * signature functions directly, to pin the metric defaults and the exact signature text on which
 * the choice of remove steps rests.
 */
#include "router/compile/route_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "config/config.h"
#include "router/compile/plan_fixture_test.h"
#include "router/compile/route_resolve.h"

namespace corvane::compile {
namespace {

config::Config Base() {
  config::Config c;
  config::NetworkConfig wan;
  wan.id = "wan";
  wan.interface.name = "eth0";
  wan.interface.gateway = "192.0.2.1";
  config::NetworkConfig wan2;
  wan2.id = "wan2";
  wan2.interface.name = "eth2";
  wan2.interface.gateway = "198.51.100.1";
  config::NetworkConfig lan;
  lan.id = "lan";
  lan.interface.name = "eth1";
  lan.cidr = "192.168.10.1/24";
  lan.interface.gateway = "192.168.1.1";
  c.networks = {wan, wan2, lan};
  return c;
}

config::PolicyRoute Policy(std::string id, bool enabled) {
  return config::PolicyRoute{std::move(id), enabled, "lan", "", "wan2", "", 200, 1000};
}

// Calls the four functions in the order their header asks for, with the same arguments, so the
// expected step lists depend on that order.
ApplyPlan Routes(const config::Config& current, const config::Config& desired, bool has_current) {
  ApplyPlan plan;
  AppendStaticRouteSteps(plan, has_current, current, desired);
  AppendPolicyRouteSteps(plan, has_current, current, desired);
  AppendWANFailoverSteps(plan, has_current, current, desired);
  AppendWANLoadBalanceSteps(plan, has_current, current, desired);
  return plan;
}

TEST(RouteSteps, FirstApplyEnsuresEveryCountedEntryInSectionOrder) {
  config::Config c = Base();
  c.routing.static_routes = {{"s1", "10.1.2.3/8", "", "lan", 0},
                             {"s2", "default", "192.0.2.254", "eth0", 5}};
  c.routing.policy_routes = {Policy("p1", true), Policy("off", false)};
  // Zero metrics ask for defaults: the two members come out with 100 and 200. The disabled group
  // is empty and must leave no step.
  c.routing.failover = {{"f", true, "icmp", {{"wan", "", 0}, {"wan2", "", 0}}, {}},
                        {"f-off", false, "", {}, {}}};
  // Both zeros are defaulted here as well, the group metric to 100 and the member weight to 1.
  c.routing.load_balance = {{"lb", true, 0, "", {{"wan", "", 0}}, {}}};
  const ApplyPlan plan = Routes(config::Config{}, c, false);
  EXPECT_EQ(StepLines(plan),
            (std::vector<std::string>{
                "route.static.ensure: ensure static route 10.0.0.0/8 via eth1",
                "route.static.ensure: ensure static route default via 192.0.2.254 on eth0",
                "route.policy.ensure: ensure policy route p1 via 198.51.100.1 on eth2 on table 200",
                "route.failover.ensure: ensure WAN failover group f",
                "route.load_balance.ensure: ensure WAN load-balance group lb"}));
  // Step ids count from 1 across all four functions, so each call has to continue the numbering
  // where the one before it stopped.
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    EXPECT_EQ(plan.steps[i].id, StepID(i + 1));
    EXPECT_EQ(plan.steps[i].domain, "routing");
  }
  // The payload keeps the selector as written, lan, next to the device it resolved to, eth1.
  EXPECT_EQ(std::get<StaticRoutePayload>(plan.steps[0].payload),
            (StaticRoutePayload{"s1", "10.0.0.0/8", "", "lan", "eth1", 0}));
  EXPECT_EQ(
      std::get<PolicyRoutePayload>(plan.steps[2].payload),
      (PolicyRoutePayload{"p1", "192.168.10.0/24", "", "wan2", "eth2", "198.51.100.1", 200, 1000}));
  EXPECT_EQ(std::get<WANFailoverPayload>(plan.steps[3].payload),
            (WANFailoverPayload{
                "f",
                "icmp",
                {{"wan", "eth0", "192.0.2.1", 100}, {"wan2", "eth2", "198.51.100.1", 200}},
                {}}));
  EXPECT_EQ(std::get<WANLoadBalancePayload>(plan.steps[4].payload),
            (WANLoadBalancePayload{"lb", 100, "", {{"wan", "eth0", "192.0.2.1", 1}}, {}}));
}

// Each case changes one aspect of the same live configuration and lists the remove steps that must
// follow. An empty list means the edit resolves to the same signatures.
TEST(RouteSteps, RemoveOnlyWhenTheSignatureChanged) {
  config::Config current = Base();
  current.routing.static_routes = {{"s1", "10.0.0.0/8", "", "lan", 0}};
  current.routing.policy_routes = {Policy("p1", true)};
  current.routing.failover = {
      {"f", true, "", {{"wan", "", 0}, {"wan2", "", 0}}, {"1.1.1.1", "9.9.9.9"}}};
  current.routing.load_balance = {{"lb", true, 0, "", {{"wan", "", 0}}, {}}};

  // Works on a copy of `current`, so the cases do not affect each other.
  auto edit = [&current](auto change) {
    config::Config d = current;
    change(d);
    return d;
  };
  const struct {
    const char* name;
    config::Config desired;
    std::vector<std::string> removes;
  } cases[] = {
      {"identical", current, {}},
      {"route ids change",
       edit([](config::Config& d) {
         // Ids of static and policy routes are not in their signatures, so new ids alone remove
         // nothing.
         d.routing.static_routes[0].id = "s9";
         d.routing.policy_routes[0].id = "p9";
       }),
       {}},
      {"static interface named by its device instead of the network id",
       edit([](config::Config& d) { d.routing.static_routes[0].interface = "eth1"; }),
       {}},
      {"static host bits and trimming",
       edit([](config::Config& d) { d.routing.static_routes[0].destination = " 10.9.9.9/8 "; }),
       {}},
      {"static metric",
       edit([](config::Config& d) { d.routing.static_routes[0].metric = 7; }),
       {"route.static.remove: remove static route 10.0.0.0/8 via eth1"}},
      {"policy disabled",
       edit([](config::Config& d) { d.routing.policy_routes[0].enabled = false; }),
       {"route.policy.remove: remove policy route p1 from table 200"}},
      {"policy gateway written out as the network's",
       edit([](config::Config& d) { d.routing.policy_routes[0].gateway = "198.51.100.1"; }),
       {}},
      {"probe targets reordered",
       edit([](config::Config& d) {
         // The signature lists the probe targets in their written order, so the same two targets
         // swapped count as a change.
         d.routing.failover[0].probe_targets = {"9.9.9.9", "1.1.1.1"};
       }),
       {"route.failover.remove: remove WAN failover group f"}},
      {"members reordered",
       edit([](config::Config& d) {
         // The swap also shifts the defaulted metrics, which go by position: wan2 now gets 100 and
         // wan 200.
         std::swap(d.routing.failover[0].members[0], d.routing.failover[0].members[1]);
       }),
       {"route.failover.remove: remove WAN failover group f"}},
      {"defaulted metric written out",
       edit([](config::Config& d) {
         // These are the values that the zeros in `current` resolve to, 200 for the second member,
         // 100 for the group and 1 for the weight, so the payloads stay equal.
         d.routing.failover[0].members[1].metric = 200;
         d.routing.load_balance[0].metric = 100;
         d.routing.load_balance[0].members[0].weight = 1;
       }),
       {}},
      {"load-balance group metric",
       edit([](config::Config& d) { d.routing.load_balance[0].metric = 50; }),
       {"route.load_balance.remove: remove WAN load-balance group lb"}},
      {"network gateway changes under a group",
       edit([](config::Config& d) { d.networks[1].interface.gateway = "198.51.100.2"; }),
       {"route.policy.remove: remove policy route p1 from table 200",
        "route.failover.remove: remove WAN failover group f"}},
  };
  // In the last case networks[1] is wan2, which the policy route and the failover group go
  // through. The static route uses lan and the load-balance group uses wan, so neither of those is
  // removed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ApplyPlan plan = Routes(current, c.desired, true);
    std::vector<std::string> removes;
    size_t ensures = 0;
    for (const ApplyStep& s : plan.steps) {
      if (s.action.ends_with(".remove")) {
        removes.push_back(s.action + ": " + s.description);
      } else {
        ++ensures;
      }
    }
    EXPECT_EQ(removes, c.removes);
    // Ensure steps do not depend on what changed: there is one for each of the four entries, less
    // the policy route when it is disabled.
    const bool policy_on = c.desired.routing.policy_routes[0].enabled;
    EXPECT_EQ(ensures, policy_on ? 4U : 3U);
  }
}

TEST(RouteSteps, RemoveCarriesTheLivePayloadAndPrecedesItsEnsure) {
  config::Config current = Base();
  current.routing.static_routes = {{"old", "10.0.0.0/8", "192.168.1.9", "lan", 0}};
  current.routing.policy_routes = {Policy("p1", true)};
  config::Config desired = Base();
  desired.routing.static_routes = {{"new", "10.0.0.0/8", "", "lan", 0},
                                   {"twin", "10.0.0.0/8", "", "eth1", 0}};
  desired.routing.policy_routes = {Policy("p1", false)};
  const ApplyPlan plan = Routes(current, desired, true);
  EXPECT_EQ(StepLines(plan),
            (std::vector<std::string>{
                "route.static.remove: remove static route 10.0.0.0/8 via 192.168.1.9 on eth1",
                "route.static.ensure: ensure static route 10.0.0.0/8 via eth1",
                "route.static.ensure: ensure static route 10.0.0.0/8 via eth1",
                "route.policy.remove: remove policy route p1 from table 200"}));
  EXPECT_EQ(std::get<StaticRoutePayload>(plan.steps[0].payload).id, "old");
  EXPECT_EQ(std::get<StaticRoutePayload>(plan.steps[2].payload).interface_selector, "eth1");
  // The source was resolved against the live networks, so the remove step carries the subnet and
  // not the word lan.
  EXPECT_EQ(std::get<PolicyRoutePayload>(plan.steps[3].payload).source, "192.168.10.0/24");
}

// A zero metric becomes 100 times the member's position counted from one. In {200, 0} the second
// member gets 200 as well, so defaults may repeat a given metric, and -1 passes through unchanged.
TEST(RouteSteps, FailoverMemberMetricDefaultsByPosition) {
  const struct {
    std::vector<int64_t> metrics;
    std::vector<int64_t> want;
  } cases[] = {{{0, 0, 50}, {100, 200, 50}}, {{200, 0}, {200, 200}}, {{-1}, {-1}}};
  const RouteResolver resolver(Base());
  for (const auto& c : cases) {
    config::WANFailover group{"f", true, "", {}, {}};
    for (int64_t m : c.metrics) group.members.push_back({"wan", "", m});
    std::vector<int64_t> got;
    for (const auto& m : BuildWANFailoverPayload(group, resolver).members) got.push_back(m.metric);
    EXPECT_EQ(got, c.want);
  }
}

// Pins the signature formats. Route signatures leave out the id and the interface selector, while
// group signatures begin with the id.
TEST(RouteSignatures, IncludeWhatCountsAndNothingElse) {
  EXPECT_EQ(StaticRouteSignature({"id", "10.0.0.0/8", "192.0.2.1", "lan", "eth1", 20}),
            "10.0.0.0/8|eth1|192.0.2.1|20");
  // An empty gateway keeps its place between the separators, so the metric cannot be mistaken for
  // it.
  EXPECT_EQ(StaticRouteSignature({"id", "default", "", "x", "eth1", 0}), "default|eth1||0");
  EXPECT_EQ(PolicyRouteSignature({"id", "all", "", "wan", "eth0", "192.0.2.1", 200, 1000}),
            "all||eth0|192.0.2.1|200|1000");
  // An empty probe target still adds "probe:", whereas the next check shows that an empty probe
  // profile adds nothing at all.
  EXPECT_EQ(WANFailoverSignature({"f",
                                  "icmp",
                                  {{"wan", "eth0", "192.0.2.1", 100}, {"wan2", "eth2", "", 200}},
                                  {"1.1.1.1", ""}}),
            "f|probe_profile:icmp|wan:eth0:192.0.2.1:100|wan2:eth2::200|probe:1.1.1.1|probe:");
  EXPECT_EQ(WANFailoverSignature({"f", "", {}, {}}), "f");
  EXPECT_EQ(
      WANLoadBalanceSignature({"lb", 100, "", {{"wan", "eth0", "192.0.2.1", 3}}, {"8.8.8.8"}}),
      "lb|metric:100|wan:eth0:192.0.2.1:3|probe:8.8.8.8");
}

// The plan must own its data: edits to probe targets, members and networks after compiling may not
// show through in the payloads.
TEST(RouteSteps, ChangingTheConfigurationAfterwardsLeavesThePlanAlone) {
  config::Config c = Base();
  c.routing.failover = {{"f", true, "", {{"wan", "", 0}}, {"1.1.1.1"}}};
  const ApplyPlan plan = Routes(config::Config{}, c, false);
  const ApplyPlan before = plan;
  c.routing.failover[0].probe_targets.push_back("9.9.9.9");
  c.routing.failover[0].members[0].network_id = "x";
  c.networks[0].interface.name = "eth7";
  EXPECT_EQ(plan, before);
}

}  // namespace
}  // namespace corvane::compile

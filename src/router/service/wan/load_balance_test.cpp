// WAN load balancing: which next hops a group keeps, and the check over a stored two-WAN
// group with a scripted ping: pruning, restoring, failed plans and the reset after a
// configuration plan.
#include "router/service/wan/load_balance.h"
#include "router/service/core/telemetry.h"

#include <gtest/gtest.h>

#include "observability/metrics/routing.h"
#include "router/compile/plan.h"
#include "router/service/wan/wan.h"
#include "router/service/wan/wan_fixture_test.h"

namespace corvane::service {
namespace {

// Builds one member as the decision function sees it. A degraded member is also marked as having
// just changed state, and a member counts as active before the decision unless the caller passes
// false, which stands for one pruned earlier.
WANLoadBalanceDecisionMember Member(std::string network, int64_t weight, bool degraded,
                                    bool previous_active = true) {
  WANLoadBalanceDecisionMember m;
  m.candidate.member.network_id = std::move(network);
  m.candidate.member.interface = "if-" + m.candidate.member.network_id;
  m.candidate.member.gateway = "192.0.2.2";
  m.candidate.metric = 100;
  m.candidate.base_weight = weight;
  m.previous_active = previous_active;
  m.health.degraded = degraded;
  m.health.status = degraded ? "degraded" : "ok";
  m.state_changed = degraded;
  return m;
}

// Renders a payload as one line, such as "metric 100: a*1 c*1", so that a single comparison covers
// the metric, the members, their weights and their order. A payload without members gives just
// "metric 100:".
std::string Hops(const compile::WANLoadBalancePayload& p) {
  std::string out = "metric " + std::to_string(p.metric) + ":";
  for (const auto& m : p.members) out += " " + m.network_id + "*" + std::to_string(m.weight);
  return out;
}

// The rule under test: degraded members are dropped while at least one healthy member remains, and
// if all are degraded all are kept, since a route needs some next hop.
TEST(WANLoadBalanceGroupDecision, PrunesSomeButNeverAll) {
  struct Case {
    const char* name;
    std::vector<WANLoadBalanceDecisionMember> members;
    const char* desired;
    // Whether the desired hops differ from those active before, not whether a member is degraded.
    // With a and b both degraded and both active, nothing changes. With a pruned earlier and b
    // degrading now, a comes back, so the hops change.
    bool changed;
  };
  const Case cases[] = {
      {"the degraded one pruned",
       {Member("a", 1, false), Member("b", 2, true), Member("c", 1, false)},
       "metric 100: a*1 c*1",
       true},
      {"all degraded keeps all",
       {Member("a", 1, true), Member("b", 2, true)},
       "metric 100: a*1 b*2",
       false},
      {"the last healthy one degrading restores the pruned",
       {Member("a", 1, true, false), Member("b", 2, true)},
       "metric 100: a*1 b*2",
       true},
      {"none degraded",
       {Member("a", 1, false), Member("b", 2, false)},
       "metric 100: a*1 b*2",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WANLoadBalanceDecision d = WANLoadBalanceGroupDecision("g", c.members);
    EXPECT_EQ(Hops(d.desired), c.desired);
    EXPECT_EQ(d.nexthops_changed, c.changed);
  }
  // The spec's three members, weights 1, 2 and 0 (so 1), the second failing.
  WANLoadBalanceDecision d = WANLoadBalanceGroupDecision(
      "trio", {Member("a", 1, false), Member("b", 2, true), Member("c", 1, false)});
  // The summary names the pruned member alone and gives its effective weight 0, not its base
  // weight 2.
  EXPECT_EQ(WANLoadBalanceAuditSummary({d}),
            "active WAN load-balance adjusted nexthops: trio/b degraded pruned weight 0");
  // The plan id carries the time in nanoseconds, so 7 seconds reads 7000000000.
  const compile::ApplyPlan plan = WANLoadBalanceRuntimePlan({d}, base::Time::FromUnix(7));
  EXPECT_EQ(plan.id, "routing-load-balance-runtime-7000000000");
  // Fatal on purpose: the lines below index the first step.
  ASSERT_EQ(plan.steps.size(), 1U);
  EXPECT_EQ(plan.steps[0].id, "runtime-load-balance-ensure-trio");
  EXPECT_EQ(plan.steps[0].action, "route.load_balance.ensure");
  EXPECT_EQ(plan.steps[0].description, "ensure active WAN load-balance nexthops for trio");
  // std::get throws if the step holds another payload type, which fails the test as well.
  EXPECT_EQ(Hops(std::get<compile::WANLoadBalancePayload>(plan.steps[0].payload)),
            "metric 100: a*1 c*1");
}

class LoadBalanceTest : public WANTest {
 protected:
  // One check; the hops of the plan it ran, if any.
  std::vector<std::string> Cycle(bool want_error = false) {
    // Plans accumulate over a test, so the count before the check tells a cycle that ran no plan
    // from one that did. Without it the steps of an earlier plan would be returned again.
    const size_t before = Plans().size();
    last_ = wan().LoadBalance();
    EXPECT_EQ(last_.error.has_value(), want_error) << (last_.error ? last_.error->Text() : "");
    std::vector<std::string> out;
    const std::vector<compile::ApplyPlan> plans = Plans();
    if (plans.size() == before) return out;
    // Reads the newest plan only. A plan whose execution failed is listed too, which the
    // failed-plan test relies on.
    for (const compile::ApplyStep& s : plans.back().steps) {
      out.push_back(s.action + " " + s.id + " " +
                    Hops(std::get<compile::WANLoadBalancePayload>(s.payload)));
    }
    return out;
  }
  // The full result of the latest Cycle call, kept so that a test can look at more than the hops.
  WANCheckRun<WANLoadBalanceDecision> last_;
};

// One member goes through healthy, pruned and restored. A single failed check is enough to prune
// in this configuration, and a single answered one to restore.
TEST_F(LoadBalanceTest, PrunesTheDegradedMemberAndRestoresIt) {
  StoreValid(LoadBalanceConfig(1, 1));
  EXPECT_TRUE(Cycle().empty());  // a new, healthy group: no plan, no audit
  EXPECT_FALSE(last_.changed);
  // Every audit so far comes from applying the configuration, so the check itself has written
  // none.
  EXPECT_TRUE(Audits().size() == AuditsOf("config.apply").size());
  auto snapshot = service_->wan().WANLoadBalanceMetricSnapshot();
  // Fatal before indexing. The snapshot is sorted by group and network id, so index 1 is wan2,
  // after wan.
  ASSERT_EQ(snapshot.size(), 2U);
  EXPECT_TRUE(snapshot[1].active);
  EXPECT_EQ(snapshot[1].effective_weight, 3);

  ping_.Down("198.51.100.2");
  using V = std::vector<std::string>;
  // The ensure step carries the whole remaining hop set, not a difference: wan stays with weight 1
  // and wan2 is left out.
  EXPECT_EQ(Cycle(), (V{"route.load_balance.ensure runtime-load-balance-ensure-spread metric 50: "
                        "wan*1"}));
  EXPECT_EQ(AuditsOf("routing.load_balance.runtime.apply")[0].summary,
            "active WAN load-balance adjusted nexthops: spread/wan2 degraded pruned weight 0");
  EXPECT_EQ(service_->telemetry().ApplyMetrics({}).last_action, "routing.load_balance.runtime");
  const metrics::LoadBalanceMemberMetric pruned = service_->wan().WANLoadBalanceMetricSnapshot()[1];
  EXPECT_FALSE(pruned.active);
  EXPECT_EQ(pruned.effective_weight, 0);
  // The order is fixed by the snapshot: first the reasons of the state machine, then the note
  // about pruning, then the error of the latest probe.
  EXPECT_EQ(pruned.reasons,
            (V{"WAN load-balance probes failed", "member is pruned from the active weighted route",
               "probe 198.51.100.2 failed: exit status 1"}));

  ping_.Up("198.51.100.2");
  // The restored member returns with its base weight 3, although its effective weight was 0 while
  // pruned.
  EXPECT_EQ(Cycle(), (V{"route.load_balance.ensure runtime-load-balance-ensure-spread metric 50: "
                        "wan*1 wan2*3"}));
  EXPECT_TRUE(service_->wan().WANLoadBalanceMetricSnapshot()[1].active);
}

// Two groups are checked in one cycle, but only one needs new hops. When its plan fails, the error
// must be recorded on that group and leave the other untouched.
TEST_F(LoadBalanceTest, AFailedPlanMarksOnlyTheGroupsThatWereToChange) {
  config::Config cfg = LoadBalanceConfig(1, 1);
  // A second group over two more WANs: a network belongs to one enabled group only.
  for (const auto& [id, name, address, gateway, cidr] :
       {std::tuple{"wan3", "wan7", "203.0.113.1/25", "203.0.113.2", "203.0.113.0/25"},
        std::tuple{"wan4", "wan8", "203.0.113.129/25", "203.0.113.130", "203.0.113.128/25"}}) {
    config::NetworkConfig n = cfg.networks.back();
    n.id = id;
    n.interface.name = name;
    n.interface.address = address;
    n.interface.gateway = gateway;
    n.cidr = cidr;
    cfg.networks.push_back(n);
  }
  cfg.routing.load_balance.push_back(cfg.routing.load_balance[0]);
  cfg.routing.load_balance[1].id = "other";
  cfg.routing.load_balance[1].metric = 60;
  // An empty gateway makes the member use the gateway of its network.
  cfg.routing.load_balance[1].members = {{.network_id = "wan3", .gateway = "", .weight = 1},
                                         {.network_id = "wan4", .gateway = "", .weight = 1}};
  StoreValid(config::Normalize(cfg));
  executor_->FailOn("route.load_balance.ensure", base::Error("RTNETLINK answers: Network is down"));
  ping_.Down("198.51.100.2");
  // One step, because the healthy second group needs no change and is not in the plan.
  EXPECT_EQ(Cycle(true).size(), 1U);
  EXPECT_EQ(
      AuditsOf("routing.load_balance.runtime.failed")[0].summary,
      "active WAN load-balance adjustment failed: execute runtime-load-balance-ensure-spread: "
      "RTNETLINK answers: Network is down");
  for (const metrics::LoadBalanceMemberMetric& m : service_->wan().WANLoadBalanceMetricSnapshot()) {
    SCOPED_TRACE(m.network_id);
    // The emptiness test must come first, as back() on an empty vector is undefined. The apply
    // error is the last reason the snapshot adds, hence back().
    const bool marked = !m.reasons.empty() &&
                        m.reasons.back().starts_with("runtime load-balance adjustment failed: ");
    // Both members of the failed group are marked, the healthy one included, since the plan
    // concerned their shared route.
    EXPECT_EQ(marked, m.group_id == "spread");
    EXPECT_TRUE(m.active);  // nothing applied
  }
}

// A configuration plan puts the full routes back, so the remembered pruning must be forgotten
// afterwards. Otherwise the next check would believe the hop was still absent and run no plan.
TEST_F(LoadBalanceTest, AConfigurationPlanRestoresEveryHopAndThenItsLeftoverIsGone) {
  StoreValid(LoadBalanceConfig(1, 1));
  ping_.Down("198.51.100.2");
  EXPECT_EQ(Cycle().size(), 1U);
  // It has no steps: running it is enough to cause the reset.
  compile::ApplyPlan config_plan;
  config_plan.id = "plan";
  EXPECT_FALSE(wan().ExecuteConfigPlan(config_plan).error);
  // Active again although the ping still fails, because the reset concerns the routes and not the
  // health of the member.
  EXPECT_TRUE(service_->wan().WANLoadBalanceMetricSnapshot()[1].active);
  using V = std::vector<std::string>;
  // Still degraded: pruned again. The plan had put the full route back at metric 50.
  EXPECT_EQ(Cycle(), (V{"route.load_balance.ensure runtime-load-balance-ensure-spread metric 50: "
                        "wan*1"}));

  // The group removed while pruned: the removal of the full route misses the pruned one.
  StoreValid(TwoWANConfig());
  EXPECT_FALSE(wan().ExecuteConfigPlan(config_plan).error);
  // The cleanup names the hops as they were last pruned, wan alone at metric 50, because that is
  // the route left behind.
  EXPECT_EQ(Cycle(), (V{"route.load_balance.remove runtime-load-balance-cleanup-spread metric 50: "
                        "wan*1"}));
  EXPECT_EQ(AuditsOf("routing.load_balance.runtime.cleanup")[0].summary,
            "removed WAN load-balance routes left pruned: spread metric 50");
  EXPECT_TRUE(service_->wan().WANLoadBalanceMetricSnapshot().empty());
}

}  // namespace
}  // namespace corvane::service

// The routing section: route and default-route expectations, the policy-rule comparison,
// the runtime state of the WAN groups, the gateway monitors and the order of findings.
#include "router/service/observability/routing_section.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/codec.h"
#include "config/config.h"
#include "network/routes/routes.h"
#include "router/service/observability/network_sections.h"
#include "testing/config_testdata.h"

namespace corvane::service {
namespace {

using corvane::testing::DecodedConfig;

// Builds an observed route in "main" unless a test names another table. Tables are text here, so a
// numbered one is written "100".
routes::Route Route(std::string destination, std::string gateway, std::string interface,
                    int64_t metric, std::string table = "main") {
  // Designated initialisers must follow the order in which the struct declares its fields, so
  // moving a field there breaks this line and the one in Rule.
  return {.destination = std::move(destination),
          .gateway = std::move(gateway),
          .interface = std::move(interface),
          .metric = metric,
          .table = std::move(table)};
}

// A source of "all" and an empty destination stand for no restriction, the form the comparison
// expects of observed rules. A configured "any" is turned into "all" before it is compared.
routes::Rule Rule(int64_t priority, std::string source, std::string destination,
                  std::string table) {
  return {.priority = priority,
          .source = std::move(source),
          .destination = std::move(destination),
          .table = std::move(table)};
}

// Keeps the report's order and any repeats, so one comparison against a list checks which findings
// exist, how many there are and how they are sorted.
std::vector<std::string> FindingIDs(const metrics::RoutingMetrics& m) {
  std::vector<std::string> ids;
  for (const metrics::RoutingFinding& f : m.findings) ids.push_back(f.id);
  return ids;
}

// Networks of every kind the expectations treat differently.
constexpr const char* kNetworks = R"(
  "networks": [
    {"id": "wan", "interface": {"name": "wan0", "role": "wan", "mode": "static",
      "address": "192.0.2.1/24", "gateway": "192.0.2.254"}},
    {"id": "cable", "interface": {"name": "wan1", "role": "wan", "mode": "dhcp"}},
    {"id": "fiber", "interface": {"name": "wan2", "role": "wan", "mode": "static",
      "address": "198.51.100.2/24", "gateway": "198.51.100.1"}},
    {"id": "lte", "interface": {"name": "wan3", "role": "wan", "mode": "dhcp"}},
    {"id": "lan", "interface": {"name": "lan0", "role": "lan", "mode": "static",
      "address": "192.168.1.1/24"}, "cidr": "192.168.1.1/24"}
  ])";

TEST(BuildRoutingMetrics, NothingConfigured) {
  const config::Config cfg = DecodedConfig(R"({"version": "router-config/v0.1"})");
  // The optional is spelled out because a bare {} in this place would make an empty optional,
  // which is the other case. Here the rules were read and there were none.
  const metrics::RoutingMetrics present = BuildRoutingMetricsWithRuntime(
      cfg, {}, {}, {}, std::optional<std::vector<routes::Rule>>(std::vector<routes::Rule>{}));
  // Starts from the defaults and compares whole structs, so any other field that moves away from
  // its default fails the test too.
  metrics::RoutingMetrics want;
  want.policy_rules_status = "ok";
  want.failover_status = "disabled";
  want.load_balance_status = "disabled";
  EXPECT_EQ(present, want);

  const metrics::RoutingMetrics absent = BuildRoutingMetricsWithRuntime(cfg, {}, {}, {}, std::nullopt);
  // Only this word may differ when the rules could not be given: with nothing configured an empty
  // rule list is "ok", while no list at all is "unknown".
  want.policy_rules_status = "unknown";
  EXPECT_EQ(absent, want);
}

TEST(BuildRoutingMetrics, StaticAndDefaultRouteExpectations) {
  // kNetworks is a JSON fragment without outer braces. The text before it must open the object and
  // end with a comma, and the text after it must begin with one.
  const config::Config cfg = DecodedConfig(std::string(R"({"version": "router-config/v0.1",)") +
                                    kNetworks + R"(,
  "routing": {
    "static_routes": [
      {"id": "by-network", "destination": "10.9.0.0/16", "gateway": "192.168.1.2",
       "interface": "lan", "metric": 10},
      {"id": "bare", "destination": "10.8.0.5", "gateway": "192.168.1.2", "interface": "lan0"},
      {"id": "default-static", "destination": "0.0.0.0/0", "gateway": "192.0.2.9",
       "interface": "wan0", "metric": 7}
    ],
    "failover": [{"id": "fo", "enabled": true,
      "members": [{"network_id": "fiber"}, {"network_id": "lte"}]}]
  }})");
  // Each default route probes one expectation: the static WAN wants its own gateway and metric,
  // the DHCP WAN outside any group takes whatever it got, and failover members want their gateway
  // at a metric set by their place in the group.
  const std::vector<routes::Route> observed = {
      Route("10.9.0.0/16", "192.168.1.2", "lan0", 10),
      Route("10.8.0.5/32", "192.168.1.2", "lan0", 0),
      Route("0.0.0.0/0", "192.0.2.254", "wan0", 0),    // the static WAN's own
      Route("0.0.0.0/0", "192.0.2.254", "wan0", 5),    // other metric: unexpected 1
      Route("0.0.0.0/0", "203.0.113.1", "wan1", 600),  // DHCP WAN: any
      Route("0.0.0.0/0", "198.51.100.1", "wan2", 100),  // first member
      Route("0.0.0.0/0", "", "wan3", 200),             // member without gateway: unexpected 2
      Route("0.0.0.0/0", "192.0.2.9", "wan0", 7),      // configured static: unexpected 3
      Route("0.0.0.0/0", "192.168.1.9", "lan0", 0, "100"),
  };
  const metrics::RoutingMetrics m = BuildRoutingMetricsWithRuntime(cfg, observed, {}, {}, std::nullopt);
  EXPECT_EQ(m.static_routes_configured, 3);
  // By the network's interface name, and the default one; the bare address never.
  EXPECT_EQ(m.static_routes_observed, 2);
  EXPECT_EQ(m.static_routes_missing, 1);
  // Seven default routes are observed, but the one in table 100 is left out of the count.
  EXPECT_EQ(m.default_routes_observed, 6);
  EXPECT_EQ(m.unexpected_default_routes, 3);
  EXPECT_EQ(m.failover_groups_configured, 1);
  EXPECT_EQ(m.failover_groups_enabled, 1);
  EXPECT_EQ(m.failover_members, 2);
  EXPECT_EQ(m.failover_status, "unknown");  // enabled, no member state yet
  // Stops the test on a wrong size, since the lines below index into the list.
  ASSERT_EQ(m.findings.size(), 3u);
  // The number in the id counts unexpected routes only, from 1, in the order they were observed.
  // The expected wan0 route ahead of this one takes no number.
  EXPECT_EQ(m.findings[0], (metrics::RoutingFinding{
                               .id = "unexpected-default-route-1",
                               .severity = "warning",
                               .summary = "unexpected main-table default route is present",
                               .route = "0.0.0.0/0 via 192.0.2.254 dev wan0 metric 5 table main",
                               .rule = ""}));
  // Without a gateway the "via" part is left out of the text altogether.
  EXPECT_EQ(m.findings[1].route, "0.0.0.0/0 dev wan3 metric 200 table main");
  EXPECT_EQ(m.findings[2].id, "unexpected-default-route-3");
}

TEST(BuildRoutingMetrics, PolicyRoutesInTheirTables) {
  const config::Config cfg = DecodedConfig(std::string(R"({"version": "router-config/v0.1",)") +
                                    kNetworks + R"(,
  "routing": {"policy_routes": [
    {"id": "via-net", "enabled": true, "source": "lan", "interface": "fiber", "table": 200, "priority": 1000},
    {"id": "any-gw", "enabled": true, "source": "any", "interface": "wan1", "table": 201, "priority": 1001},
    {"id": "wrong-gw", "enabled": true, "source": "any", "interface": "wan0", "gateway": "192.0.2.77",
     "table": 202, "priority": 1002},
    {"id": "table-zero", "enabled": true, "source": "any", "interface": "wan0", "table": 0, "priority": 1003},
    {"id": "off", "enabled": false, "source": "any", "interface": "wan0", "table": 203, "priority": 1004}
  ]}})");
  // The first route is matched through a network id: "fiber" stands for interface wan2 and gateway
  // 198.51.100.1. The second policy names the interface itself, and its DHCP network has no
  // gateway to compare.
  const std::vector<routes::Route> observed = {
      Route("0.0.0.0/0", "198.51.100.1", "wan2", 0, "200"),  // network's gateway
      Route("0.0.0.0/0", "203.0.113.1", "wan1", 50, "201"),  // no gateway known: any
      Route("0.0.0.0/0", "192.0.2.254", "wan0", 0, "202"),   // not the configured gateway
      Route("0.0.0.0/0", "192.0.2.254", "wan0", 0, "main"),
  };
  const metrics::RoutingMetrics m = BuildRoutingMetricsWithRuntime(cfg, observed, {}, {}, std::nullopt);
  EXPECT_EQ(m.policy_routes_configured, 5);
  EXPECT_EQ(m.policy_routes_enabled, 4);
  // Only "via-net" and "any-gw" find a default route in their own table.
  EXPECT_EQ(m.policy_routes_observed, 2);
  // These are "wrong-gw" and "table-zero". The default route in main does not satisfy table 0, and
  // the disabled route is neither observed nor missing, so 2 + 2 makes up the 4 enabled ones.
  EXPECT_EQ(m.policy_routes_missing, 2);
  EXPECT_EQ(m.policy_rules_status, "unknown");
  // Without a rule list there are no rows either, although four policies are enabled: unknown is
  // not reported as missing.
  EXPECT_TRUE(m.policy_rules.empty());
}

// Each case: one enabled policy route (priority 100, table 200) with `source` and
// `destination`, against one observed rule.
TEST(BuildRoutingMetrics, PolicyRuleSelectors) {
  // `want_source` is the source as the report shows it after conversion, which is expected whether
  // or not the observed rule matches.
  struct Case {
    const char* name;
    const char* source;
    const char* destination;
    routes::Rule observed;
    bool found;
    const char* want_source;
  };
  const Case cases[] = {
      {"any matches all", "any", "", Rule(100, "all", "", "200"), true, "all"},
      {"address is a host prefix", "192.168.1.5", "", Rule(100, "192.168.1.5/32", "", "200"), true,
       "192.168.1.5/32"},
      {"network name is its masked cidr", "lan", "", Rule(100, "192.168.1.0/24", "", "200"), true,
       "192.168.1.0/24"},
      {"one IPv4 WireGuard prefix", "wg1", "", Rule(100, "10.8.0.0/24", "", "200"), true,
       "10.8.0.0/24"},
      {"two IPv4 WireGuard prefixes stay the name", "wg0", "", Rule(100, "10.7.0.0/24", "", "200"),
       false, "wg0"},
      {"destination all is no restriction", "any", "all", Rule(100, "all", "", "200"), true, "all"},
      {"destination prefix", "any", "203.0.113.7/24", Rule(100, "all", "203.0.113.0/24", "200"),
       true, "all"},
      {"other priority", "any", "", Rule(101, "all", "", "200"), false, "all"},
      {"other table", "any", "", Rule(100, "all", "", "201"), false, "all"},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure message, since all the cases fail on the same lines.
    SCOPED_TRACE(c.name);
    // The configuration is decoded anew for each case because source and destination are spliced
    // into the JSON text. Both WireGuard interfaces are present each time, so only the selector
    // changes.
    const config::Config cfg = DecodedConfig(std::string(R"({"version": "router-config/v0.1",)") +
                                      kNetworks + R"(,
  "vpn": {"wireguard": {"interfaces": [
    {"id": "wg0", "enabled": true, "name": "wg0", "addresses": ["10.7.0.1/24", "10.7.1.1/24"]},
    {"id": "wg1", "enabled": true, "name": "wg1", "addresses": ["10.8.0.1/24", "fd00:8::1/64", "10.9.9.9"]}
  ]}},
  "routing": {"policy_routes": [{"id": "pr", "enabled": true, "source": ")" +
                                      c.source + R"(", "destination": ")" + c.destination +
                                      R"(", "interface": "wan0", "table": 200, "priority": 100}]}})");
    // The vector converts to an optional that holds a value, so the status can only come from the
    // comparison and not from an absent list.
    const metrics::RoutingMetrics m = BuildRoutingMetricsWithRuntime(
        cfg, {}, {}, {}, std::vector<routes::Rule>{c.observed});
    // One policy is enabled, so it is counted either here or as missing, and the two sum to 1.
    EXPECT_EQ(m.policy_rules_observed, c.found ? 1 : 0);
    EXPECT_EQ(m.policy_rules_missing, c.found ? 0 : 1);
    EXPECT_EQ(m.policy_rules_status, c.found ? "ok" : "warning");
    // A missing rule still gets its row, with the status "warning".
    ASSERT_EQ(m.policy_rules.size(), 1u);
    EXPECT_EQ(m.policy_rules[0].source, c.want_source);
    EXPECT_EQ(m.policy_rules[0].status, c.found ? "ok" : "warning");
  }
}

TEST(BuildRoutingMetrics, ExpectedAndUnexpectedPolicyRules) {
  const config::Config cfg = DecodedConfig(R"({"version": "router-config/v0.1",
  "routing": {"policy_routes": [
    {"id": "guest", "enabled": true, "source": "10.20.0.0/24", "destination": "198.51.100.0/24",
     "interface": "wan0", "table": 100, "priority": 1000},
    {"id": "iot", "enabled": true, "source": "10.30.0.0/24", "interface": "wan0", "table": 101,
     "priority": 1001},
    {"id": "old", "enabled": false, "source": "10.40.0.0/24", "interface": "wan0", "table": 300}
  ]}})");
  // A rule is managed when its table or its priority belongs to a configured policy route.
  // Priorities 0 and 32766 in "local" and "main" meet neither test, so the system's own rules
  // raise nothing.
  const std::vector<routes::Rule> observed = {
      Rule(0, "all", "", "local"),
      Rule(1000, "10.20.0.0/24", "198.51.100.0/24", "100"),
      Rule(5000, "10.40.0.0/24", "", "300"),  // a disabled route's table: managed
      Rule(32766, "all", "", "main"),         // not managed
      Rule(1001, "10.99.0.0/24", "", "main"),  // a managed priority in another table
      Rule(5000, "10.40.0.0/24", "", "300"),  // repeated: a finding of its own
  };
  const metrics::RoutingMetrics m = BuildRoutingMetricsWithRuntime(cfg, {}, {}, {}, observed);
  EXPECT_EQ(m.policy_rules_status, "warning");
  // Only "guest" agrees in priority, source, destination and table. The rule at priority 1001 has
  // the right priority for "iot" but another source and table, so "iot" is missing and that rule
  // is unexpected as well.
  EXPECT_EQ(m.policy_rules_observed, 1);
  EXPECT_EQ(m.policy_rules_missing, 1);
  // Two rules at priority 5000 and one at 1001. Repeats are not merged.
  EXPECT_EQ(m.unexpected_policy_rules, 3);
  // The disabled route "old" gets no row, though its table still marks rules as managed.
  ASSERT_EQ(m.policy_rules.size(), 2u);
  EXPECT_EQ(m.policy_rules[0], (metrics::PolicyRuleMetric{.id = "guest",
                                                          .priority = 1000,
                                                          .source = "10.20.0.0/24",
                                                          .destination = "198.51.100.0/24",
                                                          .table = "100",
                                                          .status = "ok",
                                                          .reasons = {}}));
  // The expected values are reported here, not those of the rule that shares the priority. The
  // reason is filled in only when the status is not "ok".
  EXPECT_EQ(m.policy_rules[1], (metrics::PolicyRuleMetric{
                                   .id = "iot",
                                   .priority = 1001,
                                   .source = "10.30.0.0/24",
                                   .destination = "",
                                   .table = "101",
                                   .status = "warning",
                                   .reasons = {"runtime policy rule is not present"}}));
  // Missing rules come first and carry the policy's id. Unexpected ones have no id to borrow and
  // are numbered in observed order.
  EXPECT_EQ(FindingIDs(m),
            (std::vector<std::string>{"missing-policy-rule-iot", "unexpected-policy-rule-1",
                                      "unexpected-policy-rule-2", "unexpected-policy-rule-3"}));
  // An empty destination is left out of the text, so there is no "to" part here.
  EXPECT_EQ(m.findings[0].rule, "priority 1001 from 10.30.0.0/24 table 101");
  EXPECT_EQ(m.findings[0].summary, "enabled policy rule is missing from runtime rules");
  EXPECT_EQ(m.findings[1].rule, "priority 5000 from 10.40.0.0/24 table 300");
  EXPECT_EQ(m.findings[2].rule, "priority 1001 from 10.99.0.0/24 table main");
  EXPECT_EQ(m.findings[1].summary, "unexpected managed policy rule is present");
}

// The group name has a capital and a space on purpose: the finding's id must turn it into
// "main-group", while the summary keeps it as written.
metrics::FailoverMemberMetric Failover(std::string network, std::string status) {
  metrics::FailoverMemberMetric m;
  m.group_id = "Main Group";
  m.network_id = std::move(network);
  m.interface = "wan2";
  m.gateway = "198.51.100.1";
  m.base_metric = 100;
  m.status = std::move(status);
  return m;
}

// Leaves the gateway and the active flag at their defaults, which FindingOrder relies on: its
// route text has no "via" and ends in "active false".
metrics::LoadBalanceMemberMetric Balanced(std::string network, std::string status) {
  metrics::LoadBalanceMemberMetric m;
  m.group_id = "lb";
  m.network_id = std::move(network);
  m.interface = "wan1";
  m.metric = 100;
  m.base_weight = 2;
  m.status = std::move(status);
  return m;
}

// Feeds the same statuses to failover and load balancing, so both must follow one rule. The worst
// member decides: "down" or "degraded" outranks "warning", and "unknown" beside "ok" counts as a
// warning. A list with only unfamiliar words gives "unknown".
TEST(BuildRoutingMetrics, RuntimeStatusRule) {
  struct Case {
    const char* name;
    std::vector<std::string> statuses;
    const char* want;
  };
  const Case cases[] = {
      {"ok", {"ok", "ok"}, "ok"},
      {"ok and warning", {"ok", "warning"}, "warning"},
      {"unknown", {"ok", "unknown"}, "warning"},
      {"down", {"warning", "down"}, "degraded"},
      {"degraded", {"degraded"}, "degraded"},
      {"other words", {"probing"}, "unknown"},
  };
  // No groups are configured, yet the statuses below are not "disabled": member state, when there
  // is some, decides the status ahead of the configuration.
  const config::Config cfg = DecodedConfig(R"({"version": "router-config/v0.1"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<metrics::FailoverMemberMetric> failover;
    std::vector<metrics::LoadBalanceMemberMetric> balanced;
    for (const std::string& s : c.statuses) {
      // The list's current size gives each member its own network name, n0 and then n1.
      failover.push_back(Failover("n" + std::to_string(failover.size()), s));
      balanced.push_back(Balanced("n" + std::to_string(balanced.size()), s));
    }
    const metrics::RoutingMetrics m =
        BuildRoutingMetricsWithRuntime(cfg, {}, failover, balanced, std::nullopt);
    EXPECT_EQ(m.failover_status, c.want);
    EXPECT_EQ(m.load_balance_status, c.want);
    // Member state is carried into the report unchanged and in the given order.
    EXPECT_EQ(m.failover_runtime, failover);
    EXPECT_EQ(m.load_balance_runtime, balanced);
  }
}

TEST(BuildRoutingMetrics, FindingOrder) {
  const config::Config cfg = DecodedConfig(std::string(R"({"version": "router-config/v0.1",)") +
                                    kNetworks + R"(,
  "routing": {"policy_routes": [
    {"id": "gone", "enabled": true, "source": "any", "interface": "wan0", "table": 100, "priority": 900}
  ]}})");
  const std::vector<routes::Route> observed = {Route("0.0.0.0/0", "192.0.2.7", "wan0", 0)};
  const std::vector<metrics::FailoverMemberMetric> failover = {Failover("fiber", "ok"),
                                                               Failover("Fiber 2", "down")};
  const std::vector<metrics::LoadBalanceMemberMetric> balanced = {Balanced("cable", "warning")};
  // The observed rule shares priority 900 with "gone" but not its source or table. That one rule
  // therefore yields both a missing and an unexpected finding.
  const metrics::RoutingMetrics m = BuildRoutingMetricsWithRuntime(
      cfg, observed, failover, balanced, std::vector<routes::Rule>{Rule(900, "10.0.0.0/8", "", "main")});
  // One finding of each kind fixes the order: missing rules, unexpected rules, failover, load
  // balancing, default routes. The failover member that is "ok" adds none, and "Fiber 2" becomes
  // "fiber-2" in the id.
  EXPECT_EQ(FindingIDs(m),
            (std::vector<std::string>{"missing-policy-rule-gone", "unexpected-policy-rule-1",
                                      "failover-runtime-main-group-fiber-2",
                                      "load-balance-runtime-lb-cable",
                                      "unexpected-default-route-1"}));
  EXPECT_EQ(m.findings[0].rule, "priority 900 from all table 100");
  // "down" is an error, while the "warning" member below stays a warning.
  EXPECT_EQ(m.findings[2].severity, "error");
  // The summary keeps the names as written, unlike the id.
  EXPECT_EQ(m.findings[2].summary, "active WAN failover member Main Group/Fiber 2 is down");
  EXPECT_EQ(m.findings[2].route, "default via 198.51.100.1 dev wan2 base_metric 100");
  EXPECT_EQ(m.findings[3].severity, "warning");
  EXPECT_EQ(m.findings[3].summary, "active WAN load-balance member lb/cable is warning");
  EXPECT_EQ(m.findings[3].route, "default dev wan1 metric 100 base_weight 2 active false");
}

TEST(BuildGatewayMonitors, PlainWANsThenGroupMembers) {
  const config::Config cfg = DecodedConfig(std::string(R"({"version": "router-config/v0.1",)") +
                                    kNetworks + R"(,
  "routing": {
    "probe_profiles": [{"id": "fast", "targets": ["1.1.1.1"], "failure_threshold": 3,
                        "recovery_threshold": 4, "timeout_ms": 1500}],
    "failover": [
      {"id": "fo", "enabled": true, "probe_profile": "fast",
       "members": [{"network_id": "fiber"}, {"network_id": "lte"},
                   {"network_id": "cable", "gateway": "203.0.113.1"}, {"network_id": "missing"}]},
      {"id": "off", "enabled": false, "members": [{"network_id": "wan"}]}
    ],
    "load_balance": [
      {"id": "lb", "enabled": true, "probe_targets": ["9.9.9.9"],
       "members": [{"network_id": "fiber", "gateway": "198.51.100.1"},
                   {"network_id": "cable", "gateway": "203.0.113.1"}]},
      {"id": "lb2", "enabled": true, "metric": 400,
       "members": [{"network_id": "cable", "gateway": "203.0.113.1"}]}
    ]
  }})");
  // Decides the monitor statuses: a monitor is "ok" only if its default route is in main with the
  // right metric. The wan1 route has the metric the failover cable member wants, but sits in table
  // 100.
  const std::vector<routes::Route> observed = {
      Route("0.0.0.0/0", "192.0.2.254", "wan0", 0),
      Route("0.0.0.0/0", "198.51.100.1", "wan2", 100),
      Route("0.0.0.0/0", "203.0.113.1", "wan1", 300, "100"),  // not the main table
  };
  // Routes come first here and the configuration second, the reverse of
  // BuildRoutingMetricsWithRuntime.
  const std::vector<metrics::GatewayMetric> got = BuildGatewayMonitors(observed, cfg);
  std::vector<std::string> ids;
  for (const metrics::GatewayMetric& g : got) ids.push_back(g.id + " " + g.status);
  // The load-balance fiber member repeats the failover one (network, interface, gateway and
  // metric 100) and is made once; the LTE member has no gateway at all.
  EXPECT_EQ(ids, (std::vector<std::string>{"gateway-wan ok", "failover-fo-fiber ok",
                                           "failover-fo-cable warning", "load-balance-lb-cable warning",
                                           "load-balance-lb2-cable warning"}));
  ASSERT_EQ(got.size(), 5u);
  // Without a probe profile the gateway itself is the probe target, and the thresholds and timeout
  // take their default values.
  EXPECT_EQ(got[0], (metrics::GatewayMetric{.id = "gateway-wan",
                                            .network_id = "wan",
                                            .interface = "wan0",
                                            .gateway = "192.0.2.254",
                                            .status = "ok",
                                            .probe_profile = "",
                                            .probe_targets = {"192.0.2.254"},
                                            .failure_threshold = 2,
                                            .recovery_threshold = 2,
                                            .probe_timeout_ms = 4000,
                                            .reasons = {}}));
  // The group names its profile, whose targets, threshold and timeout replace those defaults.
  EXPECT_EQ(got[1].probe_profile, "fast");
  EXPECT_EQ(got[1].probe_targets, (std::vector<std::string>{"1.1.1.1"}));
  EXPECT_EQ(got[1].failure_threshold, 3);
  EXPECT_EQ(got[1].probe_timeout_ms, 1500);
  // The LTE member gets no monitor but still holds its place in the group. Counting only monitored
  // members would give 200.
  EXPECT_EQ(got[2].metric, 300);  // third member: (2 + 1) x 100
  EXPECT_EQ(got[2].reasons, (std::vector<std::string>{"default route is not present"}));
  // The group sets no metric, so 100 is used. This is also why its fiber member coincides with the
  // first failover member.
  EXPECT_EQ(got[3].metric, 100);
  // These targets are set on the group itself, without a profile.
  EXPECT_EQ(got[3].probe_targets, (std::vector<std::string>{"9.9.9.9"}));
  EXPECT_EQ(got[4].metric, 400);

  // The report carries the same monitors.
  EXPECT_EQ(BuildRoutingMetricsWithRuntime(cfg, observed, {}, {}, std::nullopt).gateway_monitors, got);
}

TEST(DefaultRoutePresent, GatewayAndMetric) {
  const std::vector<routes::Route> routes = {Route("0.0.0.0/0", "", "wan0", 10),
                                             Route("default", "192.0.2.1", "wan1", 20),
                                             Route("0.0.0.0/0", "192.0.2.1", "wan2", 0, "100")};
  EXPECT_TRUE(DefaultRoutePresent(routes, "wan0", "", 10));
  // A route without a gateway does not satisfy a request that names one.
  EXPECT_FALSE(DefaultRoutePresent(routes, "wan0", "192.0.2.1", 10));
  // A metric of -1 accepts any metric, here 20.
  EXPECT_TRUE(DefaultRoutePresent(routes, "wan1", "192.0.2.1", -1));
  // Zero is a metric like any other and not a wildcard, so it does not match 20.
  EXPECT_FALSE(DefaultRoutePresent(routes, "wan1", "192.0.2.1", 0));
  EXPECT_FALSE(DefaultRoutePresent(routes, "wan2", "192.0.2.1", 0));  // table 100
}

}  // namespace
}  // namespace corvane::service

// Probe settings, the ping wait, the route-table rules and the DHCP recovery's candidates,
// plan and audit text; then the recovery check over a stored configuration.
#include "router/service/wan/routing_probe.h"
#include "router/service/core/telemetry.h"

#include <gtest/gtest.h>

#include "network/routes/routes.h"
#include "router/compile/network_payloads.h"
#include "router/compile/plan.h"
#include "router/service/wan/wan_fixture_test.h"

namespace corvane::service {
namespace {

using Targets = std::vector<std::string>;

TEST(ResolveWANProbeSettings, ProfileGroupAndGatewayTargets) {
  config::Config cfg = config::Default();
  // "slow" has a different number in each field, so a mix-up of thresholds or timeout would show.
  // "zero" covers both 0 and a negative value, which must all turn into defaults.
  cfg.routing.probe_profiles = {{.id = "slow",
                                 .description = "",
                                 .mode = "icmp",
                                 .targets = {"198.51.100.1"},
                                 .failure_threshold = 5,
                                 .recovery_threshold = 3,
                                 .timeout_ms = 1500},
                                {.id = "zero",
                                 .description = "",
                                 .mode = "icmp",
                                 .targets = {},
                                 .failure_threshold = 0,
                                 .recovery_threshold = -1,
                                 .timeout_ms = 0}};
  struct Case {
    const char* name;
    std::string profile;
    Targets group;
    std::string gateway;
    Targets targets;
    int64_t failure, recovery, timeout_ms;
  };
  // The gateway is present in most rows to show when it is passed over: "slow" ignores it because
  // the profile has targets, "zero" uses it because the profile has none. "Slow" differs from
  // "slow" only in case and must find no profile at all, hence defaults and no targets.
  const Case cases[] = {
      {"missing profile", "none", {}, "192.0.2.1", {"192.0.2.1"}, 2, 2, 4000},
      {"profile as it is", "slow", {}, "192.0.2.1", {"198.51.100.1"}, 5, 3, 1500},
      {"group targets replace", "slow", {"203.0.113.9"}, "192.0.2.1", {"203.0.113.9"}, 5, 3, 1500},
      {"zero values default", "zero", {}, "192.0.2.1", {"192.0.2.1"}, 2, 2, 4000},
      {"nothing at all", "", {}, "", {}, 2, 2, 4000},
      {"profile ids match exactly", "Slow", {}, "", {}, 2, 2, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WANProbeSettings s = ResolveWANProbeSettings(c.profile, c.group, c.gateway, cfg);
    // The id is kept even when no profile has it, as with "none", so reports can still show what
    // was configured.
    EXPECT_EQ(s.probe_profile, c.profile);
    EXPECT_EQ(s.probe_targets, c.targets);
    EXPECT_EQ(s.failure_threshold, c.failure);
    EXPECT_EQ(s.recovery_threshold, c.recovery);
    EXPECT_EQ(s.probe_timeout_ms, c.timeout_ms);
    // The duration and the integer must agree in every row, also where the default replaced a
    // zero.
    EXPECT_EQ(s.probe_timeout, std::chrono::milliseconds(c.timeout_ms));
  }
}

TEST(WANProbePingWaitSeconds, RoundsUpToWholeSeconds) {
  using std::chrono::milliseconds;
  // 0 and -5 ms take the 4 s default instead of the minimum of 1. A single nanosecond already
  // rounds up to a full second, and 4000 ms must not spill over to 5.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {milliseconds(0), "4"},    {milliseconds(-5), "4"},           {milliseconds(1), "1"},
      {milliseconds(500), "1"},  {milliseconds(1500), "2"},         {milliseconds(2001), "3"},
      {milliseconds(4000), "4"}, {std::chrono::nanoseconds(1), "1"}};
  for (const auto& [timeout, want] : cases) {
    EXPECT_EQ(WANProbePingWaitSeconds(timeout), want) << timeout.count();
  }
}

// Each spelling is tested against both predicates. "MAIN" and "101" belong to neither, and the
// padded " 100 " shows that the text is trimmed before it is compared.
TEST(RouteTables, NamesAndNumbersAsTheKernelWritesThem) {
  struct Case {
    std::string table;
    bool main;
    bool in100;
  };
  const Case cases[] = {{"", true, false},      {" ", true, false},      {"main", true, false},
                        {"254", true, false},   {"MAIN", false, false},  {"253", false, false},
                        {"255", false, false},  {"local", false, false}, {"100", false, true},
                        {" 100 ", false, true}, {"101", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("table '" + c.table + "'");
    routes::Route r;
    r.table = c.table;
    EXPECT_EQ(RouteInMainTable(r), c.main);
    EXPECT_EQ(RouteInTable(100, r), c.in100);
  }
  // Table 100 has no reserved name and cannot show this case, so a route in 255 is asked for by
  // its own number.
  routes::Route local;
  local.table = "255";
  EXPECT_TRUE(RouteInTable(255, local) == false);  // read as "local", not its number
}

// A route to `destination` through `interface`; the empty default for `table` means the main
// table. Gateway and metric are fixed because the search for a default route does not look at
// them.
routes::Route Default(std::string destination, std::string interface, std::string table = "") {
  routes::Route r;
  r.destination = std::move(destination);
  r.interface = std::move(interface);
  r.table = std::move(table);
  r.gateway = "192.0.2.2";
  r.metric = 600;
  return r;
}

// The two-WAN fixture with both uplinks switched from static addressing to DHCP. The code below
// relies on the fixture's order: networks[1] is "wan" and networks[2] is "wan2".
config::Config DHCPWANs() {
  config::Config cfg = TwoWANConfig();
  for (config::NetworkConfig& n : cfg.networks) {
    if (n.interface.role != "wan") continue;
    n.interface.mode = "dhcp";
    n.interface.address.clear();
    n.interface.gateway.clear();
  }
  // wan2's interface sorts first.
  cfg.networks[1].interface.name = "eth3";
  // With eth3 on "wan" and eth2 on "wan2", configuration order and interface order are opposite,
  // so a missing sort makes the tests below fail.
  cfg.networks[2].interface.name = "eth2";
  return cfg;
}

TEST(WANDHCPRecoveryCandidates, WANDHCPNetworksWithoutAMainDefaultRoute) {
  struct Case {
    const char* name;
    std::vector<routes::Route> routes;
    std::vector<std::string> want;  // interfaces
  };
  const Case cases[] = {
      {"no routes: both, by interface", {}, {"eth2", "eth3"}},
      {"0.0.0.0/0 in main", {Default("0.0.0.0/0", "eth2")}, {"eth3"}},
      {"default in 254",
       {Default("default", "eth2", "254"), Default("default", "eth3", "main")},
       {}},
      {"other tables do not count",
       {Default("default", "eth2", "100"), Default("0.0.0.0/0", "eth3", "MAIN")},
       {"eth2", "eth3"}},
      {"other destinations do not count", {Default("0.0.0.0/1", "eth2")}, {"eth2", "eth3"}},
      {"another interface's route", {Default("default", "eth9")}, {"eth2", "eth3"}},
  };
  const config::Config cfg = DHCPWANs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const WANDHCPRecoveryCandidate& w : WANDHCPRecoveryCandidates(c.routes, cfg)) {
      got.push_back(w.interface);
    }
    // Comparing vectors checks the order as well as the content, here eth2 before eth3.
    EXPECT_EQ(got, c.want);
  }
}

TEST(WANDHCPRecoveryCandidates, GroupMembersOnlyOfDisabledGroupsCount) {
  config::Config cfg = DHCPWANs();
  // "wan" sits in an enabled failover group and "wan2" in a disabled load-balance group. There are
  // no routes, so group membership alone decides, and only "wan2" may remain.
  cfg.routing.failover = {{.id = "f",
                           .enabled = true,
                           .probe_profile = "",
                           .members = {{.network_id = "wan", .gateway = "", .metric = 0}},
                           .probe_targets = {}}};
  cfg.routing.load_balance = {{.id = "l",
                               .enabled = false,
                               .metric = 0,
                               .probe_profile = "",
                               .members = {{.network_id = "wan2", .gateway = "", .weight = 0}},
                               .probe_targets = {}}};
  auto got = WANDHCPRecoveryCandidates({}, cfg);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0], (WANDHCPRecoveryCandidate{.network_id = "wan2", .interface = "eth2"}));
  // Switching the second group on takes out the last candidate, which shows that load-balance
  // groups are honoured as well as failover groups.
  cfg.routing.load_balance[0].enabled = true;
  EXPECT_TRUE(WANDHCPRecoveryCandidates({}, cfg).empty());
  // Static WANs, LANs and a blank interface name never are.
  cfg = TwoWANConfig();
  EXPECT_TRUE(WANDHCPRecoveryCandidates({}, cfg).empty());
  cfg = DHCPWANs();
  // Two exclusions at once: "wan" has no interface name, and "wan2" has the mode in capitals,
  // which does not equal "dhcp". Either one failing to exclude would leave a candidate.
  cfg.networks[1].interface.name = "";
  cfg.networks[2].interface.mode = "DHCP";
  EXPECT_TRUE(WANDHCPRecoveryCandidates({}, cfg).empty());
}

TEST(WANDHCPRecoveryPlan, StopThenEnsurePerCandidateInOrder) {
  const std::vector<WANDHCPRecoveryCandidate> candidates = {{"wan2", "eth2"}, {"wan", "eth3"}};
  // The 42 ns make the id end in ...042, so a plan id cut to whole seconds or milliseconds would
  // be noticed.
  const base::Time at = base::Time::FromUnix(1'780'000'000, 42);
  const compile::ApplyPlan plan = WANDHCPRecoveryPlan(candidates, at);
  EXPECT_EQ(plan.id, "network-wan-dhcp-recovery-1780000000000000042");
  EXPECT_TRUE(plan.created_at.Equal(at));
  EXPECT_EQ(plan.summary, "restart DHCP clients for WAN interfaces missing main default routes");
  EXPECT_EQ(plan.risk_level, "medium");
  EXPECT_FALSE(plan.requires_ack);
  std::vector<std::string> steps;
  for (const compile::ApplyStep& s : plan.steps) {
    // Throws when a step carries another payload type, so this also checks that stop and ensure
    // both hold the DHCP client payload.
    const auto& p = std::get<compile::DHCPClientPayload>(s.payload);
    steps.push_back(s.id + " " + s.domain + " " + s.action + " " + p.network_id + "/" +
                    p.interface + ": " + s.description);
  }
  // Each step is flattened to "id domain action network/interface: description", so one comparison
  // covers order and content. Domain and action come from MakeStep's action type; the plan code
  // itself sets only id and description.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "wan-dhcp-stop-eth2 network interface.dhcp.client.stop wan2/eth2: stop "
                       "managed DHCP client on WAN interface eth2",
                       "wan-dhcp-ensure-eth2 network interface.dhcp.client.ensure wan2/eth2: "
                       "restart DHCP client on WAN interface eth2",
                       "wan-dhcp-stop-eth3 network interface.dhcp.client.stop wan/eth3: stop "
                       "managed DHCP client on WAN interface eth3",
                       "wan-dhcp-ensure-eth3 network interface.dhcp.client.ensure wan/eth3: "
                       "restart DHCP client on WAN interface eth3"}));
  EXPECT_EQ(WANDHCPRecoveryAuditSummary(candidates),
            "restarted WAN DHCP clients missing default routes: wan2/eth2, wan/eth3");
}

class DHCPRecoveryTest : public WANTest {};

// The stages build on each other: stored plans and the route list carry over, so the plan counts
// below are totals for the whole test and the order of the stages matters.
TEST_F(DHCPRecoveryTest, RestartsMissingClientsOfALiveConfigurationOnly) {
  // Nothing stored, then a pending configuration: no plan.
  EXPECT_FALSE(wan().DHCPRecovery().error);
  StoreValid(TwoWANConfig());
  // Waiting for a pending configuration is a normal outcome, not an error: the run has no error,
  // no interfaces and no plan, although the pending WANs use DHCP.
  BeginPending(DHCPWANs(), std::chrono::minutes(2));
  WANDHCPRecoveryRun pending = wan().DHCPRecovery();
  EXPECT_FALSE(pending.error);
  EXPECT_TRUE(pending.interfaces.empty());
  EXPECT_TRUE(Plans().empty());

  StoreValid(DHCPWANs());
  // Gives eth3 its default route in the main table, so only eth2 on "wan2" is left to restart.
  routes_.list = {Default("default", "eth3")};
  WANDHCPRecoveryRun run = wan().DHCPRecovery();
  ASSERT_FALSE(run.error) << run.error->Text();
  EXPECT_EQ(run.interfaces, (std::vector<std::string>{"eth2"}));
  ASSERT_TRUE(run.result);
  ASSERT_EQ(Plans().size(), 1U);
  // One candidate means two steps, the stop and the ensure of eth2.
  EXPECT_EQ(Plans()[0].steps.size(), 2U);
  // Telemetry records the recovery under its base name, whereas the audit entry adds ".apply" or
  // ".failed" for the outcome.
  EXPECT_EQ(service_->telemetry().ApplyMetrics({}).last_action, "network.wan_dhcp.recovery");
  auto audits = AuditsOf("network.wan_dhcp.recovery.apply");
  ASSERT_EQ(audits.size(), 1U);
  EXPECT_EQ(audits[0].summary, "restarted WAN DHCP clients missing default routes: wan2/eth2");

  // No back-off: the next cycle restarts it again; a failed plan is audited and returned.
  executor_->FailOn("interface.dhcp.client.ensure", base::Error("dhclient exited"));
  // The routes are unchanged since the successful run, so eth2 still lacks a default route and is
  // picked again.
  WANDHCPRecoveryRun failed = wan().DHCPRecovery();
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Text(), "execute wan-dhcp-ensure-eth2: dhclient exited");
  // The interfaces are reported for a failed run too, so the caller can tell which ones the
  // attempt concerned.
  EXPECT_EQ(failed.interfaces, (std::vector<std::string>{"eth2"}));
  audits = AuditsOf("network.wan_dhcp.recovery.failed");
  ASSERT_EQ(audits.size(), 1U);
  EXPECT_EQ(audits[0].summary,
            "WAN DHCP recovery failed: execute wan-dhcp-ensure-eth2: dhclient exited");

  // A route reader that fails ends the check without a plan.
  routes_.error = base::Error("route table unreadable");
  WANDHCPRecoveryRun unread = wan().DHCPRecovery();
  ASSERT_TRUE(unread.error);
  EXPECT_EQ(unread.error->Text(), "route table unreadable");
  // Two plans in total, the successful one and the failed one: the unreadable route table must not
  // be taken for an empty one, which would have restarted both clients.
  EXPECT_EQ(Plans().size(), 2U);
}

// The stored configuration has two DHCP WANs, yet in dry-run mode the check must end quietly: no
// error and not even a simulated plan handed to the executor.
TEST_F(DHCPRecoveryTest, NothingInDryRunMode) {
  BuildWAN(apply::kModeDryRun);
  StoreValid(DHCPWANs());
  EXPECT_FALSE(wan().DHCPRecovery().error);
  EXPECT_TRUE(Plans().empty());
}

}  // namespace
}  // namespace corvane::service

/*
 * Compiles small JSON documents into plans and checks the service steps, payloads, step order,
 * ids, error texts and the partial plan left by a failed renderer. Doc turns a fragment into a
 * whole decoded document, and the scenario table pairs a live and a wanted fragment with the
 * service steps expected from them. Fixtures takes the same table further, into the tests that
 * compare the compile paths and run the dry executor. Plans of separate compiles are compared
 * without id and creation time, except in the golden test, which fixes both through its stamp.
 */
#include "router/compile/router_transition.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/codec.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/normalize.h"
#include "router/apply/executor.h"
#include "router/compile/detail/router_transition.h"
#include "testing/config_testdata.h"
#include "testing/fake_clock.h"
#include "testing/golden.h"
#include "testing/recording_log.h"

namespace corvane::compile {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// `body` (top-level keys, braces optional) inside the least valid document. Without a
// "networks" key it gets a WAN on DHCP and a LAN without DHCP, for which every renderer
// gives its disabled artifact.
config::Config Doc(std::string_view body) {
  // Trimmed first, because the brace test below looks at the very first and last characters.
  body = base::TrimSpace(body);
  // Only a pair of outer braces is cut, so `{"dns": {}}` and `"dns": {}` both leave a list of
  // members to append. The second ends with a brace but does not start with one, and stays whole.
  if (body.starts_with('{') && body.ends_with('}')) body = body.substr(1, body.size() - 2);
  std::string json = R"({"version": "router-config/v0.1",
    "system": {"hostname": "edge", "management_listen": "127.0.0.1:8088"})";
  // This searches the text, not the parsed keys: the quoted word at any depth suppresses the
  // default, so a fragment that contains it has to give the top-level key itself.
  if (body.find("\"firewall\"") == std::string_view::npos) {
    json += R"(, "firewall": {"default_wan_in": "deny", "default_lan_out": "allow"})";
  }
  if (body.find("\"dns\"") == std::string_view::npos) {
    json += R"(, "dns": {"privacy": {"transport": "plain"}})";
  }
  if (body.find("\"networks\"") == std::string_view::npos) {
    json += R"(, "networks": [
      {"id": "wan", "interface": {"name": "eth0", "role": "wan", "mode": "dhcp"}},
      {"id": "lan", "interface": {"name": "eth1", "role": "lan", "mode": "static",
       "address": "192.168.1.1/24"}, "cidr": "192.168.1.0/24"}])";
  }
  // An empty body adds no comma, since a trailing one would make the JSON invalid.
  if (!body.empty()) json += ", " + std::string(body);
  json += "}";
  auto config = config::DecodeStrict(json);
  // ASSERT_TRUE cannot be used in a function that returns a value. After a decoding failure the
  // caller goes on with an empty Config, and the test is already marked as failed.
  EXPECT_TRUE(config) << config.error().Text();
  return config ? *config : config::Config{};
}

// The action and description of the steps that the action table assigns to the router transition,
// in plan order. Interface and route steps fall out, and so does a step whose action the table
// does not know, so a comparison with the result covers the service steps alone.
Pairs ServicePairs(const ApplyPlan& plan) {
  Pairs out;
  for (const ApplyStep& s : plan.steps) {
    const ActionInfo* info = FindAction(s.action);
    if (info != nullptr && info->producer == Producer::kRouterTransition) {
      out.emplace_back(s.action, s.description);
    }
  }
  return out;
}

// The payload of the first step with this action. The reference points into `plan`, which has to
// outlive it. A payload of another type than P makes std::get throw, which gtest reports as a
// failure of the test.
template <typename P>
const P& PayloadOf(const ApplyPlan& plan, std::string_view action) {
  for (const ApplyStep& s : plan.steps) {
    if (s.action == action) return std::get<P>(s.payload);
  }
  ADD_FAILURE() << "no step " << action;
  // Static because it is returned by reference; a local would dangle. The caller's checks then run
  // on an empty payload after the failure is recorded.
  static const P kNone{};
  return kNone;
}

// Expected in every scenario, a first apply included: the step is emitted even when there is no
// earlier service to stop.
const std::pair<std::string, std::string> kDNSMasqStop{"services.dnsmasq.apply",
                                                       "stop managed dnsmasq DHCP/DNS service"};
const std::pair<std::string, std::string> kFirewall{
    "firewall.nftables.apply", "apply Vantel nftables firewall and NAT ruleset"};
// Also in every scenario, because each of their documents has a WAN and a LAN, which is enough for
// NeedsIPv4Forwarding.
const std::pair<std::string, std::string> kIPv4Forwarding{
    "system.sysctl.ensure", "enable IPv4 forwarding for routed and NAT traffic"};
// Expected whenever a scenario has a live configuration and wants no WireGuard interface, even if
// the live one had none either.
const std::pair<std::string, std::string> kWireGuardStop{
    "vpn.wireguard.apply", "stop removed or disabled WireGuard interfaces"};

// One compile and what it must give. The texts are fragments for Doc, so an empty `current` is a
// live default document, while a null one means a first apply. `want` is the complete ordered list
// of service steps, not a selection.
struct Scenario {
  const char* name;
  const char* current;  // null: no live configuration
  const char* desired;
  Pairs want;
  // A plain function pointer, so the lambdas in the table cannot capture anything. Null when the
  // list of steps says enough.
  void (*check)(const ApplyPlan&);
};

// One entry of the interface list rather than a whole fragment, so that the live and the wanted
// document can share it.
constexpr const char* kWireGuardA = R"(
  {"id": "a", "enabled": true, "name": "wg0", "mode": "remote_access",
   "private_key": "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=", "listen_port": 51820,
   "addresses": ["10.8.0.1/24"]})";

// `interfaces` is pasted between the brackets as it is: several entries need their own commas, and
// an empty text gives an empty list.
std::string WireGuard(const std::string& interfaces) {
  return R"("vpn": {"wireguard": {"interfaces": [)" + interfaces + "]}}";
}

// The table is built on the first call and kept. The fragments made at run time are static as
// well, because a Scenario stores only the c_str() pointer and would dangle if the strings were
// locals.
const std::vector<Scenario>& Scenarios() {
  // The live document has wg1 disabled on purpose: the removal scenario expects it in the stop
  // list beside the enabled wg0.
  static const std::string wg_live =
      WireGuard(std::string(kWireGuardA) + R"(, {"id": "b", "enabled": false, "name": "wg1"})");
  static const std::string wg_desired = WireGuard(kWireGuardA);
  // Two WANs, `wan` on eth1 and `wan2` on eth2, and one shaper on the network given. The live and
  // wanted documents thus differ only in the interface that is shaped.
  const auto sqm_on = [](const char* network) {
    return std::string(R"("networks": [
        {"id": "wan", "interface": {"name": "eth1", "role": "wan", "mode": "dhcp"}},
        {"id": "wan2", "interface": {"name": "eth2", "role": "wan", "mode": "dhcp"}},
        {"id": "lan", "interface": {"name": "eth3", "role": "lan", "mode": "static",
         "address": "192.168.1.1/24"}, "cidr": "192.168.1.0/24"}],
        "qos": {"sqm": [{"id": "shaper", "enabled": true, "network_id": ")") +
           network + R"(", "download_kbps": 100000, "upload_kbps": 20000}]})";
  };
  static const std::string sqm_live = sqm_on("wan");
  static const std::string sqm_desired = sqm_on("wan2");
  static const std::vector<Scenario> kScenarios = {
      {"first apply, everything disabled",
       nullptr,
       "",
       {kDNSMasqStop, kIPv4Forwarding, kFirewall},
       [](const ApplyPlan& plan) {
         EXPECT_FALSE(PayloadOf<dnsmasq::Artifact>(plan, "services.dnsmasq.apply").enabled);
         const auto& nft = PayloadOf<NFTablesPayload>(plan, "firewall.nftables.apply");
         EXPECT_EQ(nft.family, "inet");
         EXPECT_EQ(nft.table, "vantel");
         EXPECT_NE(nft.ruleset.find("table inet vantel"), std::string::npos);
       }},
      {"same with a live configuration; services off before and off now",
       "",
       "",
       {kDNSMasqStop, kIPv4Forwarding, kWireGuardStop, kFirewall},
       [](const ApplyPlan& plan) {
         // The step is there although it has nothing to do: no interface to bring up and none to
         // take down.
         const auto& wg = PayloadOf<WireGuardPayload>(plan, "vpn.wireguard.apply");
         EXPECT_FALSE(wg.config_set.enabled);
         EXPECT_TRUE(wg.disable_interfaces.empty());
       }},
      {"NTP on before, off now",
       R"("services": {"ntp": {"enabled": true}})",
       "",
       {{"services.ntp.apply", "stop managed NTP time service"},
        kDNSMasqStop,
        kIPv4Forwarding,
        kWireGuardStop,
        kFirewall},
       [](const ApplyPlan& plan) {
         // Only the live document had NTP on, so the step exists just to stop it. The payload
         // still names the config path, but carries no config text.
         const auto& ntp = PayloadOf<NTPPayload>(plan, "services.ntp.apply");
         EXPECT_FALSE(ntp.enabled);
         EXPECT_EQ(ntp.config_path, "/run/vantel-router/ntp/vantel-chrony.conf");
         EXPECT_TRUE(ntp.config.empty());
       }},
      {"mesh gateway disabled with exported networks",
       nullptr,
       R"("mesh": {"site_gateway": {"enabled": false,
            "exported_networks": [{"network_id": "lan", "enabled": true}]}})",
       {kDNSMasqStop,
        kIPv4Forwarding,
        {"mesh.gateway.policy.stage", "clear staged Vantel Mesh Site Gateway policy"},
        kFirewall},
       [](const ApplyPlan& plan) {
         // With no live configuration the step can come only from the wanted document. Its export
         // list is enough for that although the gateway is off, and the payload stays fail-closed.
         const auto& mesh = PayloadOf<MeshGatewayPolicyPayload>(plan, "mesh.gateway.policy.stage");
         EXPECT_FALSE(mesh.enabled);
         EXPECT_TRUE(mesh.fail_closed);
         EXPECT_EQ(mesh.exported_networks, std::vector<std::string>{"lan"});
       }},
      {"a WAN and an OPT network forward IPv4",
       nullptr,
       R"("networks": [
          {"id": "wan", "interface": {"name": "eth0", "role": "wan", "mode": "dhcp"}},
          {"id": "lan", "interface": {"name": "eth1", "role": "lan", "mode": "static",
           "address": "192.168.1.1/24"}, "cidr": "192.168.1.0/24"},
          {"id": "iot", "interface": {"name": "eth3", "role": "opt", "mode": "static",
           "address": "192.168.2.1/24"}, "cidr": "192.168.2.0/24"}])",
       {kDNSMasqStop, kIPv4Forwarding, kFirewall},
       nullptr},
      {"a WireGuard interface",
       nullptr,
       wg_desired.c_str(),
       {kDNSMasqStop,
        kIPv4Forwarding,
        {"vpn.wireguard.apply", "apply managed WireGuard VPN interfaces"},
        kFirewall},
       nullptr},
      {"SQM policy moves from one WAN to another",
       sqm_live.c_str(),
       sqm_desired.c_str(),
       {kDNSMasqStop,
        kIPv4Forwarding,
        {"network.qos.sqm.apply", "apply managed SQM policy shaper on eth2"},
        kWireGuardStop,
        kFirewall},
       [](const ApplyPlan& plan) {
         const auto& sqm = PayloadOf<sqm::Artifact>(plan, "network.qos.sqm.apply");
         // ASSERT, because the next line indexes the list.
         ASSERT_EQ(sqm.policies.size(), 1U);
         EXPECT_EQ(sqm.policies[0].interface, "eth2");
         // The live policy was on eth1 and the wanted one is on eth2, so eth1 is left over and its
         // shaper has to be cleaned up.
         EXPECT_EQ(sqm.cleanup_interfaces, std::vector<std::string>{"eth1"});
       }},
      {"WireGuard interfaces removed",
       wg_live.c_str(),
       "",
       {kDNSMasqStop, kIPv4Forwarding, kWireGuardStop, kFirewall},
       [](const ApplyPlan& plan) {
         const auto& wg = PayloadOf<WireGuardPayload>(plan, "vpn.wireguard.apply");
         // The wanted document has no interface, so both live names are stale, in document order.
         // wg1 is listed although it was disabled in the live document.
         EXPECT_EQ(wg.disable_interfaces, (std::vector<std::string>{"wg0", "wg1"}));
       }},
  };
  return kScenarios;
}

// Without a live fragment the compile gets an empty Config together with has_current false, which
// tells it not to read that Config.
std::expected<ApplyPlan, TransitionFailure> CompileScenario(const Scenario& s) {
  const config::Config current = s.current != nullptr ? Doc(s.current) : config::Config{};
  return RouterTransitionPlan(current, Doc(s.desired), s.current != nullptr);
}

TEST(RouterTransitionPlan, ServiceStepsOfScenarios) {
  for (const Scenario& s : Scenarios()) {
    SCOPED_TRACE(s.name);
    auto plan = CompileScenario(s);
    // Stops at the first scenario that does not compile, since the lines below read the plan. The
    // trace names the scenario.
    ASSERT_TRUE(plan) << plan.error().error.Text();
    // Compares the whole list, so a missing, an extra or a misplaced service step fails alike.
    EXPECT_EQ(ServicePairs(*plan), s.want);
    if (s.check != nullptr) s.check(*plan);
  }
}

// What each kind of change gives the dnsmasq step: a DNS host or a static lease changes only
// the texts the instances read again while they run (their hosts, the DHCP instance's DHCP
// hosts), a blocked name only the DNS instance's block list, a DHCP range only the DHCP
// instance's main text, so that a change of one never restarts the other.
TEST(RouterTransitionPlan, EachKindOfChangeReachesItsOwnDnsmasqText) {
  // DHCP on the LAN and DNS with a block list are both on, so that the step has two instances
  // whose texts can be told apart. The cases change this decoded document in place.
  const config::Config base = Doc(R"("networks": [
      {"id": "wan", "interface": {"name": "eth0", "role": "wan", "mode": "dhcp"}},
      {"id": "lan", "interface": {"name": "eth1", "role": "lan", "mode": "static",
       "address": "192.168.1.1/24"}, "cidr": "192.168.1.0/24",
       "dhcp": {"enabled": true, "range_start": "192.168.1.100", "range_end": "192.168.1.200"}}],
    "dns": {"privacy": {"transport": "plain"}, "domain": "lan",
            "hosts": [{"id": "nas", "hostname": "nas", "address": "192.168.1.5"}],
            "security": {"enabled": true, "blocked_domains": ["ads.example"]}})");
  // Compiles from `base` to `c` and returns a copy of the dnsmasq instances, since the plan ends
  // with the call.
  auto instances = [&](const config::Config& c) {
    auto plan = RouterTransitionPlan(base, c, true);
    EXPECT_TRUE(plan) << plan.error().error.Text();
    // A failed compile loops over an empty list and falls through to the failure below. The size
    // assertions of the callers then stop the test before anything is indexed.
    for (const ApplyStep& step : plan ? plan->steps : std::vector<ApplyStep>{}) {
      if (const auto* a = std::get_if<dnsmasq::Artifact>(&step.payload)) return a->instances;
    }
    ADD_FAILURE() << "no dnsmasq step";
    return std::vector<dnsmasq::Instance>{};
  };
  // The reference has the same document on both sides, so a later difference comes from the
  // changed document alone.
  const std::vector<dnsmasq::Instance> before = instances(base);
  ASSERT_EQ(before.size(), 2U);
  // Fixes the order that the indexes below rely on: 0 is the DNS instance, 1 the DHCP instance.
  ASSERT_EQ(before[1].id, "dhcp");
  struct Texts {
    bool main, blocked, hosts, dhcp_hosts;  // which texts differ
    bool operator==(const Texts&) const = default;
  };
  struct Case {
    const char* name;
    void (*change)(config::Config&);
    Texts dns, dhcp;
  };
  const Case cases[] = {
      {"a DNS host", [](config::Config& c) { c.dns.hosts[0].address = "192.168.1.6"; },
       {false, false, true, false}, {false, false, true, false}},
      {"a static lease",
       [](config::Config& c) {
         // Network 1 is the LAN, the one with DHCP enabled.
         c.networks[1].dhcp.static_leases = {{"cam", "02:00:00:00:00:07", "192.168.1.7", "cam"}};
       },
       {false, false, false, false}, {false, false, false, true}},
      {"a blocked name",
       [](config::Config& c) { c.dns.security.blocked_domains.push_back("tracker.example"); },
       {false, true, false, false}, {false, false, false, false}},
      {"the DHCP range", [](config::Config& c) { c.networks[1].dhcp.range_end = "192.168.1.150"; },
       {false, false, false, false}, {true, false, false, false}},
  };
  // The flags follow the member order of Texts, because the aggregate is filled by position.
  auto differ = [](const dnsmasq::Instance& a, const dnsmasq::Instance& b) {
    return Texts{a.config != b.config, a.blocked != b.blocked, a.hosts != b.hosts,
                 a.dhcp_hosts != b.dhcp_hosts};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that the changes do not add up.
    config::Config changed = base;
    c.change(changed);
    const std::vector<dnsmasq::Instance> after = instances(changed);
    ASSERT_EQ(after.size(), 2U);
    EXPECT_TRUE(differ(after[0], before[0]) == c.dns);
    EXPECT_TRUE(differ(after[1], before[1]) == c.dhcp);
  }
}

// Valid documents always hold a WAN and a LAN, so the cases without forwarding are seen
// here, on normalized documents.
TEST(NeedsIPv4Forwarding, RolesTunnelsAndNAT64) {
  // Only the role is set, the one field of a network that NeedsIPv4Forwarding reads.
  const auto net = [](const char* role) {
    config::NetworkConfig n;
    n.interface.role = role;
    return n;
  };
  const auto tunnel = [](bool enabled, std::vector<std::string> addresses) {
    config::WireGuardInterface i;
    i.enabled = enabled;
    i.addresses = std::move(addresses);
    return i;
  };
  struct Case {
    const char* name;
    std::vector<config::NetworkConfig> networks;
    std::vector<config::WireGuardInterface> tunnels;
    bool nat64;
    bool want;
  };
  // In the two-tunnel case the second tunnel counts through its one IPv4 address, which makes two
  // tunnels and so true without any network. In the case of tunnels that do not count, one has
  // only IPv6, one is disabled and one address does not parse: the count is 0 and a WAN alone
  // gives false.
  const Case cases[] = {
      {"one WAN alone", {net("wan")}, {}, false, false},
      {"a LAN alone", {net("lan")}, {}, false, false},
      {"a WAN and an OPT network", {net("wan"), net("opt")}, {}, false, true},
      {"NAT64 alone", {}, {}, true, true},
      {"one tunnel alone", {}, {tunnel(true, {"10.8.0.1/24"})}, false, false},
      {"two tunnels with IPv4",
       {},
       {tunnel(true, {"10.8.0.1/24"}), tunnel(true, {"fd00::1/64", "10.9.0.1/24"})},
       false,
       true},
      {"IPv6-only and disabled tunnels do not count",
       {net("wan")},
       {tunnel(true, {"fd00::1/64"}), tunnel(false, {"10.8.0.1/24"}), tunnel(true, {"bad"})},
       false,
       false},
      {"a tunnel and a WAN", {net("wan")}, {tunnel(true, {"10.8.0.1/24"})}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither decoded nor validated, since validation would refuse most of these documents.
    config::Config config;
    config.networks = c.networks;
    config.vpn.wireguard.interfaces = c.tunnels;
    config.nat.nat64.enabled = c.nat64;
    EXPECT_EQ(detail::NeedsIPv4Forwarding(config), c.want);
  }
}

// Loaded anew and returned by value, so a test may change its copy, as the golden test does.
config::Config RichDocument() { return testing::LoadConfig(COMPILE_TESTDATA, "rich"); }

TEST(RouterTransitionPlan, FirewallIsLastButForIntrusionDetection) {
  std::vector<ApplyPlan> plans;
  for (const Scenario& s : Scenarios()) {
    auto plan = CompileScenario(s);
    ASSERT_TRUE(plan) << s.name << ": " << plan.error().error.Text();
    plans.push_back(std::move(*plan));
  }
  auto rich = RouterTransitionPlan({}, RichDocument(), false);
  ASSERT_TRUE(rich) << rich.error().error.Text();
  // Makes sure that the rich document really covers the case with intrusion detection last;
  // without it the loop below could pass without ever seeing that case.
  ASSERT_EQ(rich->steps.back().action, "security.intrusion.apply");
  plans.push_back(std::move(*rich));
  for (const ApplyPlan& plan : plans) {
    // Guards the index below, which is unsigned and would wrap if a lone intrusion step were the
    // whole plan.
    ASSERT_GE(plan.steps.size(), 2U);
    const bool intrusion_last = plan.steps.back().action == "security.intrusion.apply";
    // In a plan of 10 steps the firewall is at index 8 when intrusion detection is last, otherwise
    // at index 9.
    const ApplyStep& firewall = plan.steps[plan.steps.size() - (intrusion_last ? 2 : 1)];
    EXPECT_EQ(firewall.action, "firewall.nftables.apply");
    for (size_t i = 0; i < plan.steps.size(); ++i) {
      // Ids count from 1 in final plan order, without gaps.
      EXPECT_EQ(plan.steps[i].id, StepID(i + 1));
    }
  }
}

TEST(RouterTransitionPlan, InvalidDocumentsGiveEmptyPlans) {
  // This document and the next both use the name eth1.10, here with VLAN metadata and there
  // without. Each is valid alone; only the step from the first to the second is refused.
  const config::Config lan_vlan = Doc(R"({"networks": [
    {"id": "wan", "interface": {"name": "eth0", "role": "wan", "mode": "dhcp"}},
    {"id": "lan", "interface": {"name": "eth1.10", "role": "lan", "mode": "static",
     "address": "192.168.1.1/24", "vlan": {"parent": "eth1", "id": 10}}, "cidr": "192.168.1.0/24"}]})");
  const config::Config lan_plain = Doc(R"({"networks": [
    {"id": "wan", "interface": {"name": "eth0", "role": "wan", "mode": "dhcp"}},
    {"id": "lan", "interface": {"name": "eth1.10", "role": "lan", "mode": "static",
     "address": "192.168.1.1/24"}, "cidr": "192.168.1.0/24"}]})");
  // Two errors in separate networks, an MTU below 576 and a /33 prefix, show that all are reported
  // and joined in document order.
  const config::Config bad = Doc(R"({"networks": [
    {"id": "wan", "interface": {"name": "eth0", "role": "wan", "mode": "dhcp", "mtu": 100}},
    {"id": "lan", "interface": {"name": "eth1", "role": "lan", "mode": "static",
     "address": "192.168.1.1/24"}, "cidr": "192.168.1.0/33"}]})");
  struct Case {
    const char* name;
    // References to the documents above, which outlive the table.
    const config::Config& current;
    const config::Config& desired;
    bool has_current;
    std::string want;
  };
  const Case cases[] = {
      {"invalid desired configuration", lan_vlan, bad, true,
       "invalid router config: networks[0].interface.mtu must be between 576 and 9000; "
       "networks[1].cidr must be a valid CIDR prefix"},
      {"invalid transition", lan_vlan, lan_plain, true,
       "invalid router config transition: networks[1].interface target \"eth1.10\" was "
       "previously a managed VLAN interface on network \"lan\"; remove VLAN metadata only by "
       "changing to a different plain interface name or PPPoE parent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = RouterTransitionPlan(c.current, c.desired, c.has_current);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().error.Text(), c.want);
    // Equal to a default plan, so not even an id or a creation time is set after a validation
    // failure.
    EXPECT_EQ(plan.error().partial_plan, ApplyPlan{});
  }
  // The pair that failed above compiles as a first apply, since the old VLAN role of eth1.10 is
  // then not looked at.
  EXPECT_TRUE(RouterTransitionPlan(lan_vlan, lan_plain, false)) << "no transition check";
}

// Everything but the id and the creation time.
void ExpectSamePlan(const ApplyPlan& a, const ApplyPlan& b) {
  // The two fields left out come from a random source and a clock, so equal compiles need not
  // agree on them.
  EXPECT_EQ(a.steps, b.steps);
  EXPECT_EQ(a.summary, b.summary);
  EXPECT_EQ(a.risk_level, b.risk_level);
  EXPECT_EQ(a.requires_ack, b.requires_ack);
}

TEST(RouterTransitionPlan, RendererFailureKeepsInterfaceAndRouteSteps) {
  // Validation leaves the count of enabled rule sources to the renderer.
  config::Config desired = Doc(R"({
    "routing": {"static_routes": [{"id": "lab", "destination": "10.20.0.0/16",
      "gateway": "192.168.1.254", "interface": "eth1"}]},
    "security": {"intrusion": {"enabled": true,
      "rule_sources": [{"id": "x", "enabled": false, "kind": "local"}]}}})");
  auto plan = RouterTransitionPlan({}, desired, false);
  // This entry takes only normalised documents, so the test normalises first. It must fail with
  // the same text and leave the same partial plan.
  auto of_normal = RouterTransitionPlanOfValidNormal({}, config::Normalize(desired), false);
  ASSERT_FALSE(plan);
  ASSERT_FALSE(of_normal);
  EXPECT_EQ(plan.error().error.Text(),
            "render intrusion detection config: intrusion detection is enabled but no enabled "
            "rule files or custom rules are configured");
  EXPECT_EQ(of_normal.error().error.Text(), plan.error().error.Text());
  const ApplyPlan& partial = plan.error().partial_plan;
  // No service step is kept, not even those that every scenario above gets, such as forwarding or
  // the firewall.
  EXPECT_TRUE(ServicePairs(partial).empty());
  ASSERT_FALSE(partial.steps.empty());
  EXPECT_EQ(partial.steps.back().action, "route.static.ensure");
  EXPECT_EQ(partial.summary, "configure WAN/LAN interface and route state");
  EXPECT_EQ(partial.risk_level, "medium");
  // A partial plan is stamped like a whole one, with an id and a creation time.
  EXPECT_FALSE(partial.id.empty());
  EXPECT_NE(partial.created_at, base::Time());
  ExpectSamePlan(of_normal.error().partial_plan, partial);
}

// Fixed random bytes, for a plan id that a golden can hold.
class FixedRandom final : public RandomSource {
 public:
  // Each byte depends only on its index: 0x01, 0x23, 0x45 and so on up to 0xef, then 0x11, because
  // 0x111 is cut to eight bits. Every call therefore fills the same bytes.
  base::Status Fill(std::span<uint8_t> out) override {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x01 + 0x22 * i);
    return {};
  }
};

TEST(RouterTransitionPlan, RichDocumentGolden) {
  config::Config live = RichDocument();
  // Gives the live side a WireGuard name of its own, so that the golden plan also covers an
  // interface to take down. The rich document has to keep at least one interface for this.
  live.vpn.wireguard.interfaces[0].name = "wg9";
  FixedRandom random;
  const testing::FakeClock clock(base::Time::FromUnix(1797382800));
  // Calls the internal entry because the public one takes no stamp. With the fixed bytes and the
  // fixed clock the encoded plan is the same on every run.
  auto plan = detail::CompileTransition(live, RichDocument(), true, detail::Normalization::kOnce,
                                        PlanStamp{random, clock});
  ASSERT_TRUE(plan) << plan.error().error.Text();
  testing::ExpectGolden(COMPILE_TESTDATA, "rich.plan.json",
                        json::Encode(*plan, json::Format::kIndent));
  // The same bytes from the normal documents, id and time included.
  FixedRandom again;
  auto of_normal = detail::CompileValidatedNormal(
      config::Normalize(live), config::Normalize(RichDocument()), true, PlanStamp{again, clock});
  ASSERT_TRUE(of_normal) << of_normal.error().error.Text();
  EXPECT_EQ(json::Encode(*of_normal, json::Format::kIndent),
            json::Encode(*plan, json::Format::kIndent));
}

// The documents of the scenarios and the rich one, with and without a live configuration.
std::vector<std::pair<config::Config, config::Config>> Fixtures() {
  // A scenario without a live fragment gives a pair with an empty Config. The tests below also
  // pass such a pair with has_current true, so an empty live document has to compile as well.
  std::vector<std::pair<config::Config, config::Config>> out;
  for (const Scenario& s : Scenarios()) {
    out.emplace_back(s.current != nullptr ? Doc(s.current) : config::Config{}, Doc(s.desired));
  }
  // The rich document is used in both directions, once with its services coming up and once with
  // them going away.
  out.emplace_back(Doc(""), RichDocument());
  out.emplace_back(RichDocument(), Doc(""));
  // Domain lists whose entries normalising changes, which a compile reads from the document.
  const config::Config lists = Doc(R"("dns": {"privacy": {"transport": "plain"},
      "security": {"enabled": true, "blocked_domains": [" Ads.Example.COM. ", "tracker.example"],
                   "allowed_domains": ["OK.Tracker.example"]},
      "shield": {"enabled": true, "managed_blocked_domains": [" Telemetry.Example "]}})");
  out.emplace_back(Doc(""), lists);
  out.emplace_back(lists, Doc(""));
  return out;
}

TEST(RouterTransitionPlan, RepeatableAndNormalizationsChangeNothing) {
  for (const auto& [current, desired] : Fixtures()) {
    for (const bool has_current : {false, true}) {
      // The document is cut to 200 characters to keep the trace readable.
      SCOPED_TRACE(config::EncodeCompact(desired).substr(0, 200));
      auto once = RouterTransitionPlan(current, desired, has_current);
      auto again = RouterTransitionPlan(current, desired, has_current);
      // Normalising per entry must end in the same plan as the public function.
      auto public_entries = detail::CompileTransition(current, desired, has_current,
                                                      detail::Normalization::kPerEntry);
      // A caller's normal documents; without a live configuration its `current` is unread.
      auto of_normal = RouterTransitionPlanOfValidNormal(
          has_current ? config::Normalize(current) : RichDocument(), config::Normalize(desired),
          has_current);
      ASSERT_TRUE(once) << once.error().error.Text();
      ASSERT_TRUE(again && public_entries && of_normal);
      ExpectSamePlan(*once, *again);
      ExpectSamePlan(*once, *public_entries);
      // Without a live configuration this also shows that `current` is not read, since the rich
      // document passed in its place would otherwise show up in the steps.
      ExpectSamePlan(*once, *of_normal);
    }
  }
}

TEST(RouterTransitionPlan, DryRunPlansEveryCompiledStep) {
  testing::RecordingLog log;
  const testing::FakeClock clock(base::Time::FromUnix(1797382800));
  // The dry executor is made once and used for all the plans.
  const apply::Executor dry = apply::Executor::DryRun(log.logger(), clock);
  for (const auto& [current, desired] : Fixtures()) {
    // has_current is true for every pair, so the WireGuard step is in each plan.
    auto plan = RouterTransitionPlan(current, desired, true);
    ASSERT_TRUE(plan) << plan.error().error.Text();
    const apply::Execution run = dry.Execute(base::Context::Background(), *plan);
    EXPECT_FALSE(run.error);
    // Checked before the loop, which pairs record i with step i.
    ASSERT_EQ(run.result.steps->size(), plan->steps.size());
    for (size_t i = 0; i < plan->steps.size(); ++i) {
      const apply::StepResult& record = run.result.steps->at(i);
      SCOPED_TRACE(plan->steps[i].action);
      EXPECT_EQ(record.step_id, plan->steps[i].id);
      EXPECT_EQ(record.action, plan->steps[i].action);
      // Every step ends as planned, with its own description as the message, so the dry run has to
      // accept each action the compiler can emit for these documents.
      EXPECT_EQ(record.status, apply::kStatusPlanned);
      EXPECT_EQ(record.message, plan->steps[i].description);
    }
  }
}

}  // namespace
}  // namespace corvane::compile

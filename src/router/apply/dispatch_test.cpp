/*
 * Drives Executor::ExecuteStep one step at a time against recording fakes and compares the text of
 * the calls they log. A step's action name selects the applier method, its typed payload supplies
 * the arguments, and the resulting status comes back to the test. The cases go from the normal
 * mapping, through copied lists, a failure halfway and appliers with fewer operations, to refused
 * payloads, empty slots and unknown names. The fakes of one fixture write to a single call log, so
 * the order of calls can be checked as well as their arguments.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.h"
#include "router/apply/executor.h"
#include "router/apply/test_plans.h"
#include "router/compile/actions.h"
#include "router/compile/plan.h"
#include "testing/fake_appliers.h"
#include "testing/fake_clock.h"
#include "testing/recording_log.h"

namespace corvane::apply {
namespace {

using compile::ApplyStep;
using compile::Payload;
using testplans::Step;

// An enabled artifact for the dnsmasq steps. An applier with the single operation logs just the
// flag and the text, ApplyDNSMasq(true, interface=eth1\n), while the set operation logs the
// artifact as JSON.
dnsmasq::Artifact DNSMasqArtifact() {
  dnsmasq::Artifact a;
  a.enabled = true;
  a.config = "interface=eth1\n";
  a.config_path = "/run/vantel-router/dnsmasq/vantel-dnsmasq.conf";
  a.pid_path = "/run/vantel-router/dnsmasq/vantel-dnsmasq.pid";
  a.lease_path = "/run/vantel-router/dnsmasq/vantel-dnsmasq.leases";
  a.interfaces = {"eth1"};
  return a;
}

using Fixture = testplans::Rig;

// Sends one step per action through a full set of appliers and compares the exact calls. Swapped
// arguments, a dropped field or a changed number of calls for an action all show up as a text
// difference.
TEST(ExecuteStep, EveryActionMakesItsCalls) {
  // Of the strings only br0 and the member ports reach the applier; the two "lan" values appear in
  // no expected call.
  compile::BridgePayload bridge{"lan", "br0", "lan", {"eth1", "eth2"}, true, true, {}};
  // VLAN 10 uses all three lists and VLAN 20 leaves two of them empty. Empty lists have to be
  // passed on in their places, giving vlan(20, [eth1 eth2], [], []).
  bridge.vlans = {{10, {"eth1"}, {"eth2"}, {"eth2"}}, {20, {"eth1", "eth2"}, {}, {}}};
  // Shared by the ensure and stop rows. Ensure passes on all but the leading "wan", password
  // included; stop needs just ppp0.
  const compile::PPPoEClientPayload pppoe{"wan",      "ppp0", "eth0", "vrf-wan", "user",
                                          "pppoe-pw", "svc",  "ac1",  1492,      true};
  // The artifacts are handed to their appliers whole, so their rows build the expected text by
  // encoding the same object. An encoded field that got lost or altered on the way would change
  // that text.
  ipv6pd::Artifact pd;
  pd.enabled = true;
  pd.config = "ipv6rs\n";
  pd.wan_interface = "eth0";
  nat64::Artifact nat64;
  nat64.enabled = true;
  nat64.tun_interface = "nat64";
  sqm::Artifact sqm;
  sqm.enabled = true;
  sqm.policies.emplace_back();
  sqm.policies[0].id = "wan";
  sqm.policies[0].interface = "eth0";
  vrrp::Artifact vrrp;
  vrrp.config = "vrrp_instance lan {}\n";
  flowexport::Artifact flows;
  flows.processes.emplace_back();
  flows.processes[0].id = "nf-eth1";
  flows.processes[0].collector = "192.0.2.9:2055";
  intrusion::Artifact ids;
  ids.engine = "suricata";
  ids.rule_files = {"suricata.rules"};
  compile::WireGuardPayload wg;
  wg.config_set.enabled = true;
  wg.config_set.interfaces.emplace_back();
  wg.config_set.interfaces[0].name = "wg0";
  wg.config_set.interfaces[0].config = "[Interface]\n";
  // The names are not in sorted order, so the expected "[wg9 wg8]" also shows that the list keeps
  // its order. It travels as a second argument beside config_set.
  wg.disable_interfaces = {"wg9", "wg8"};
  const dnsmasq::Artifact dns = DNSMasqArtifact();
  // Even with enabled set, this step's row expects no call: it succeeds without touching an
  // applier.
  compile::MeshGatewayPolicyPayload mesh;
  mesh.enabled = true;

  struct Case {
    std::string action;
    Payload payload;
    // The complete log for the step, in order: an extra call fails the row just as a missing one
    // does. An empty list means the step must succeed without a call.
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"interface.delete",
       compile::InterfacePayload{"lan", "eth1", "lan"},
       {"DeleteInterface(eth1)"}},
      {"interface.link.up", compile::InterfacePayload{"lan", "eth1", "lan"}, {"SetLinkUp(eth1)"}},
      {"interface.vrf.ensure",
       compile::VRFPayload{"lan", "vrf-blue", 100},
       {"EnsureVRF(vrf-blue, 100)"}},
      {"interface.vrf.set",
       compile::InterfaceVRFPayload{"lan", "eth2", "vrf-blue", 100},
       {"SetInterfaceVRF(eth2, vrf-blue)"}},
      {"interface.vrf.clear",
       compile::InterfaceVRFPayload{"lan", "eth2", "", 0},
       {"ClearInterfaceVRF(eth2)"}},
      {"interface.bridge.ensure",
       bridge,
       {"EnsureBridge(br0, [eth1 eth2], true, true, [vlan(10, [eth1], [eth2], [eth2])"
        "vlan(20, [eth1 eth2], [], [])])"}},
      {"interface.bond.ensure",
       compile::BondPayload{"lan", "bond0", "lan", {"eth3", "eth4"}, "802.3ad", 100},
       {"EnsureBond(bond0, [eth3 eth4], 802.3ad, 100)"}},
      {"interface.vlan.ensure",
       compile::VLANPayload{"lan", "eth1.20", "eth1", 20},
       {"EnsureVLAN(eth1, eth1.20, 20)"}},
      {"interface.mtu.ensure",
       compile::InterfaceMTUPayload{"lan", "eth1", "lan", 9000},
       {"EnsureMTU(eth1, 9000)"}},
      {"interface.address.ensure",
       compile::InterfaceAddressPayload{"lan", "eth1", "lan", "192.0.2.1/24"},
       {"EnsureAddress(eth1, 192.0.2.1/24)"}},
      {"interface.address.remove",
       compile::InterfaceAddressPayload{"lan", "eth1", "lan", "192.0.2.1/24"},
       {"RemoveAddress(eth1, 192.0.2.1/24)"}},
      {"interface.dhcp.client.ensure",
       compile::DHCPClientPayload{"wan", "eth0"},
       {"EnsureDHCPClient(eth0)"}},
      {"interface.dhcp.client.stop",
       compile::DHCPClientPayload{"wan", "eth0"},
       {"StopDHCPClient(eth0)"}},
      {"interface.pppoe.client.ensure",
       pppoe,
       {"EnsurePPPoEClient(ppp0, eth0, vrf-wan, user, pppoe-pw, svc, ac1, 1492, true)"}},
      {"interface.pppoe.client.stop", pppoe, {"StopPPPoEClient(ppp0)"}},
      {"interface.network_manager.reconcile",
       compile::NetworkManagerPayload{"wan", "eth0", "wan", "dhcp", false},
       {"ReconcileNetworkManager(eth0, wan, dhcp, false)"}},
      {"route.default.ensure",
       compile::DefaultRoutePayload{"wan", "eth0", "192.0.2.254"},
       {"EnsureDefaultRoute(eth0, 192.0.2.254)"}},
      {"route.default.remove",
       compile::DefaultRoutePayload{"wan", "eth0", "192.0.2.254"},
       {"RemoveDefaultRoute(eth0, 192.0.2.254)"}},
      {"route.static.ensure",
       compile::StaticRoutePayload{"r1", "10.1.0.0/16", "192.0.2.10", "lan", "eth1", 50},
       {"EnsureStaticRoute(10.1.0.0/16, eth1, 192.0.2.10, 50)"}},
      {"route.static.remove",
       compile::StaticRoutePayload{"r1", "10.1.0.0/16", "192.0.2.10", "lan", "eth1", 50},
       {"RemoveStaticRoute(10.1.0.0/16, eth1, 192.0.2.10, 50)"}},
      {"route.policy.ensure",
       compile::PolicyRoutePayload{"p1", "10.0.0.0/24", "any", "wan", "eth0", "192.0.2.254", 200,
                                   1000},
       {"EnsurePolicyRoute(10.0.0.0/24, any, eth0, 192.0.2.254, 200, 1000)"}},
      {"route.policy.remove",
       compile::PolicyRoutePayload{"p1", "10.0.0.0/24", "any", "wan", "eth0", "192.0.2.254", 200,
                                   1000},
       {"RemovePolicyRoute(10.0.0.0/24, any, 200, 1000)"}},
      {"route.failover.ensure",
       testplans::Failover(),
       {"EnsureDefaultRouteWithMetric(eth0, 192.0.2.1, 10)", "RemoveDefaultRoute(eth0, 192.0.2.1)",
        "EnsureDefaultRouteWithMetric(eth1, 198.51.100.1, 20)",
        "RemoveDefaultRoute(eth1, 198.51.100.1)"}},
      {"route.failover.remove",
       testplans::Failover(),
       {"RemoveDefaultRouteWithMetric(eth0, 192.0.2.1, 10)",
        "RemoveDefaultRouteWithMetric(eth1, 198.51.100.1, 20)"}},
      {"route.load_balance.ensure",
       testplans::LoadBalance(),
       {"EnsureWeightedDefaultRoute(100, [hop(eth0, 192.0.2.1, 3)hop(eth1, 198.51.100.1, 1)])"}},
      {"route.load_balance.remove",
       testplans::LoadBalance(),
       {"RemoveWeightedDefaultRoute(100, [hop(eth0, 192.0.2.1, 3)hop(eth1, 198.51.100.1, 1)])"}},
      {"system.sysctl.ensure",
       compile::SysctlPayload{"net.ipv4.ip_forward", "1"},
       {"EnsureSysctl(net.ipv4.ip_forward, 1)"}},
      {"firewall.nftables.apply",
       compile::NFTablesPayload{"inet", "vantel", "table inet vantel {}"},
       {"ApplyRuleset(table inet vantel {})"}},
      {"services.dnsmasq.apply", dns, {"ApplyDNSMasqSet(" + json::Encode(dns) + ")"}},
      {"services.unbound.apply",
       compile::UnboundPayload{true, "server:\n", "/run/u.conf", "", "", 53},
       {"ApplyUnbound(true, server:\n)"}},
      {"services.ipv6pd.apply", pd, {"ApplyIPv6PD(" + json::Encode(pd) + ")"}},
      {"services.ntp.apply",
       compile::NTPPayload{true, "pool x\n", "/run/c.conf", "", {}, {}},
       {"ApplyNTP(true, pool x\n)"}},
      {"services.mdns.apply",
       compile::MDNSPayload{false, "", "/etc/avahi.conf", {}},
       {"ApplyMDNS(false, )"}},
      {"services.nat64.apply", nat64, {"ApplyNAT64(" + json::Encode(nat64) + ")"}},
      {"network.qos.sqm.apply", sqm, {"ApplySQM(" + json::Encode(sqm) + ")"}},
      {"network.ha.vrrp.apply", vrrp, {"ApplyVRRP(" + json::Encode(vrrp) + ")"}},
      {"telemetry.flow_export.apply", flows, {"ApplyFlowExport(" + json::Encode(flows) + ")"}},
      {"vpn.wireguard.apply",
       wg,
       {"ApplyWireGuard(" + json::Encode(wg.config_set) + ", [wg9 wg8])"}},
      {"security.intrusion.apply", ids, {"ApplyIntrusion(" + json::Encode(ids) + ")"}},
      {"mesh.gateway.policy.stage", mesh, {}},
  };
  // Stops the test when the number of actions grows and the table does not. Only sizes are
  // compared, so a new row has to name the new action and not repeat an old one.
  ASSERT_EQ(cases.size(), compile::kActionCount);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // A new fixture per row starts with an empty log, so the calls of one row cannot leak into the
    // next comparison.
    Fixture f;
    EXPECT_TRUE(f.executor.ExecuteStep(base::Context::Background(), Step(c.action, c.payload)));
    // ExecuteStep makes no PreflightPlan call. That one belongs to Execute, so it is missing from
    // the expected lists here.
    EXPECT_EQ(f.fakes.log.Calls(), c.want);
  }
}

// An interface applier that notes where the lists it is handed live.
class ListAddressApplier final : public testing::FakeInterfaceApplier {
 public:
  using FakeInterfaceApplier::FakeInterfaceApplier;
  // Notes the address, then lets the base fake log the call, so the test can still compare call
  // texts. The kept pointers are for comparison only and must not be read later: the lists belong
  // to the option record and may be gone once the call returns.
  base::Status EnsureBond(const base::Context& ctx, const BondOptions& o) override {
    seen.push_back(o.members.data());
    return FakeInterfaceApplier::EnsureBond(ctx, o);
  }
  base::Status EnsureBridge(const base::Context& ctx, const BridgeOptions& o) override {
    // The order is members first, then tagged, untagged and pvid of each VLAN. The test builds
    // in_plan in the same order, because the two are compared index by index.
    seen.push_back(o.members.data());
    for (const BridgeVLANOptions& v : o.vlans) {
      seen.insert(seen.end(), {v.tagged.data(), v.untagged.data(), v.pvid.data()});
    }
    return FakeInterfaceApplier::EnsureBridge(ctx, o);
  }
  // One entry per list in call order: a bridge with one VLAN followed by a bond gives 1 + 3 + 1 =
  // 5.
  std::vector<const std::string*> seen;
};

// The option records' lists are the callee's own copies: an applier that keeps or changes
// what it was handed cannot reach into the plan, which may run again.
TEST(ExecuteStep, HandsAppliersCopiesOfThePayloadLists) {
  // Each list in this plan has at least one element. For empty vectors data() may return null on
  // both sides, which would make a true copy look like the plan's own list.
  compile::BridgePayload bridge{"lan", "br0", "lan", {"eth1", "eth2"}, true, true, {}};
  bridge.vlans = {{10, {"eth1"}, {"eth2"}, {"eth2"}}};
  const std::vector<ApplyStep> steps = {
      Step("interface.bridge.ensure", bridge),
      Step("interface.bond.ensure",
           compile::BondPayload{"lan", "bond0", "lan", {"eth3", "eth4"}, "802.3ad", 100})};
  std::vector<const std::string*> in_plan;
  // The addresses come from the payloads inside steps, since building that vector copied bridge.
  // Comparing with the lists of the local variable would prove nothing.
  const auto& b = std::get<compile::BridgePayload>(steps[0].payload);
  in_plan = {b.members.data(), b.vlans[0].tagged.data(), b.vlans[0].untagged.data(),
             b.vlans[0].pvid.data(),
             std::get<compile::BondPayload>(steps[1].payload).members.data()};

  Fixture f;
  // Writes to the same log as the other fakes, so replacing the one slot still leaves a single
  // record of calls.
  ListAddressApplier interfaces(f.fakes.log);
  Appliers appliers = f.fakes.All();
  appliers.interfaces = &interfaces;
  const Executor executor = Executor::Linux(appliers, f.log.logger(), f.clock);
  // The plan's lists stay alive during the loop, so a copy cannot be allocated at one of their
  // addresses. Equal pointers could only mean that the plan's own list was handed over.
  for (const ApplyStep& step : steps) {
    EXPECT_TRUE(executor.ExecuteStep(base::Context::Background(), step));
  }
  // Must hold before the loop below, which would otherwise index past the end of seen.
  ASSERT_EQ(interfaces.seen.size(), in_plan.size());
  for (size_t i = 0; i < in_plan.size(); ++i) {
    EXPECT_NE(interfaces.seen[i], in_plan[i]) << "list " << i << " is the plan's own";
  }
  EXPECT_EQ(f.fakes.log.Calls(),
            (std::vector<std::string>{
                "EnsureBridge(br0, [eth1 eth2], true, true, [vlan(10, [eth1], [eth2], [eth2])])",
                "EnsureBond(bond0, [eth3 eth4], 802.3ad, 100)"}));
}

// A failover step is several calls, and nothing is undone when one fails. Here eth0 has its metric
// route and has lost its plain one, the metric call for eth1 fails, and the plain route of eth1 is
// therefore not touched.
TEST(ExecuteStep, FailoverStopsAtTheFailingMember) {
  Fixture f;
  const base::Error refused("RTNETLINK answers: File exists");
  // The failure is keyed by the full text of the logged call. The failing call is logged too,
  // which is why it stands last in the expected list.
  f.fakes.log.FailOn("EnsureDefaultRouteWithMetric(eth1, 198.51.100.1, 20)", refused);
  base::Status s = f.executor.ExecuteStep(base::Context::Background(),
                                          Step("route.failover.ensure", testplans::Failover()));
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), refused));  // the applier's error, unwrapped
  // No step id is added at this level; the "execute step-001: " prefix comes from Execute.
  EXPECT_EQ(s.error().Text(), "RTNETLINK answers: File exists");
  EXPECT_EQ(f.fakes.log.Calls(),
            (std::vector<std::string>{"EnsureDefaultRouteWithMetric(eth0, 192.0.2.1, 10)",
                                      "RemoveDefaultRoute(eth0, 192.0.2.1)",
                                      "EnsureDefaultRouteWithMetric(eth1, 198.51.100.1, 20)"}));

  f.fakes.log.Clear();
  // A failover payload without members has nothing to loop over, so the step succeeds and makes no
  // call.
  EXPECT_TRUE(f.executor.ExecuteStep(base::Context::Background(),
                                     Step("route.failover.ensure", compile::WANFailoverPayload{})));
  EXPECT_TRUE(f.fakes.log.Calls().empty());
}

// An applier may offer fewer operations than the step could use. With these two slots swapped, the
// network manager step becomes a successful no-op, and the dnsmasq step falls back from the set
// operation to the single one.
TEST(ExecuteStep, CapabilitiesFallBack) {
  Fixture f;
  Appliers plain = f.fakes.All();
  plain.interfaces = &f.fakes.bare_interfaces;
  plain.dnsmasq = &f.fakes.single_dnsmasq;
  const Executor executor = Executor::Linux(plain, f.log.logger(), f.clock);
  const base::Context ctx = base::Context::Background();

  EXPECT_TRUE(executor.ExecuteStep(
      ctx, Step("interface.network_manager.reconcile",
                compile::NetworkManagerPayload{"wan", "eth0", "wan", "dhcp", false})));
  EXPECT_TRUE(executor.ExecuteStep(ctx, Step("services.dnsmasq.apply", DNSMasqArtifact())));
  // One entry for two steps: a reconcile that reached an applier would be listed before the
  // dnsmasq call.
  EXPECT_EQ(f.fakes.log.Calls(), std::vector<std::string>{"ApplyDNSMasq(true, interface=eth1\n)"});

  // With both dnsmasq operations the set is used, also for an artifact without instances.
  f.fakes.log.Clear();
  dnsmasq::Artifact disabled;
  // Runs on the fixture's executor, whose appliers are the full ones, not on the local executor
  // with the swapped slots.
  EXPECT_TRUE(f.executor.ExecuteStep(ctx, Step("services.dnsmasq.apply", disabled)));
  EXPECT_EQ(f.fakes.log.Calls(),
            std::vector<std::string>{"ApplyDNSMasqSet(" + json::Encode(disabled) + ")"});
}

// Fixes the order of two checks: first the payload's type, then whether the slot is filled. In the
// inner loop both are at fault, and the payload is the one reported.
TEST(ExecuteStep, RefusesWrongPayloadsBeforeEmptySlots) {
  Fixture f;
  // Leaves the slots of the ten actions below empty, so each of them fails even with the right
  // payload.
  const Executor required = Executor::Linux(f.fakes.Required(), f.log.logger(), f.clock);
  const base::Context ctx = base::Context::Background();
  struct Case {
    std::string action;
    // A default-constructed value is enough, because the type alone gets a payload past the first
    // check and the empty slot ends the step right after.
    Payload right;
    std::string slot_error;
  };
  const std::vector<Case> cases = {
      {"services.unbound.apply", compile::UnboundPayload{},
       "linux apply mode requires unbound applier"},
      {"services.ipv6pd.apply", ipv6pd::Artifact{},
       "linux apply mode requires IPv6 DHCPv6-PD applier"},
      {"services.ntp.apply", compile::NTPPayload{}, "linux apply mode requires NTP applier"},
      {"services.mdns.apply", compile::MDNSPayload{}, "linux apply mode requires mDNS applier"},
      {"services.nat64.apply", nat64::Artifact{}, "linux apply mode requires NAT64 applier"},
      {"network.qos.sqm.apply", sqm::Artifact{}, "linux apply mode requires SQM applier"},
      {"network.ha.vrrp.apply", vrrp::Artifact{}, "linux apply mode requires VRRP applier"},
      {"telemetry.flow_export.apply", flowexport::Artifact{},
       "linux apply mode requires flow export applier"},
      {"vpn.wireguard.apply", compile::WireGuardPayload{},
       "linux apply mode requires WireGuard applier"},
      {"security.intrusion.apply", intrusion::Artifact{},
       "linux apply mode requires intrusion applier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    base::Status slot = required.ExecuteStep(ctx, Step(c.action, c.right));
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error().Text(), c.slot_error);
    // A typed payload of another action, no payload at all, and JSON text that was not decoded
    // into a type. For services.ntp.apply each gives "invalid payload for services.ntp.apply" and
    // not the message about the NTP applier.
    const std::vector<Payload> wrong = {compile::SysctlPayload{"a", "b"}, std::monostate{},
                                        compile::RawPayload{R"({"enabled":true})"}};
    for (const Payload& payload : wrong) {
      base::Status s = required.ExecuteStep(ctx, Step(c.action, payload));
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), "invalid payload for " + c.action);
    }
  }
  // Mesh staging needs no slot at all.
  EXPECT_TRUE(required.ExecuteStep(
      ctx, Step("mesh.gateway.policy.stage", compile::MeshGatewayPolicyPayload{})));
  // Covers the refused steps and the mesh step together: none of them reached an applier.
  EXPECT_TRUE(f.fakes.log.Calls().empty());
}

// Two refusals that do not depend on the slots, as this fixture has its full set of appliers: a
// payload still in raw form, and a name that is not exactly a known action.
TEST(ExecuteStep, RefusesRawAndUnknownSteps) {
  Fixture f;
  const base::Context ctx = base::Context::Background();
  // A plan read back from JSON holds raw payloads with the right keys; none of them runs.
  for (const compile::ActionInfo& info : compile::kActions) {
    SCOPED_TRACE(info.name);
    base::Status s = f.executor.ExecuteStep(
        ctx, Step(std::string(info.name), compile::RawPayload{R"({"interface":"eth0"})"}));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "invalid payload for " + std::string(info.name));
  }
  // Names are matched without trimming or case folding. The payload has the right type for
  // interface.delete, so the name is the only thing that can be refused, and the message quotes it
  // as given, outer spaces included.
  for (std::string action : {"Interface.Delete", " interface.delete", "interface.delete ", ""}) {
    base::Status s =
        f.executor.ExecuteStep(ctx, Step(action, compile::InterfacePayload{"", "eth0", ""}));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "unsupported action \"" + action + "\"");
  }
  EXPECT_TRUE(f.fakes.log.Calls().empty());
}

}  // namespace
}  // namespace corvane::apply

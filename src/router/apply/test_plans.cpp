/*
 * Builds sample steps and payloads for tests of plan execution; nothing here touches the host.
 * Step wraps an action and its payload, the two WAN helpers give ready group payloads, and
 * EveryAction strings them together into one long plan that runs from interfaces over routes to
 * services, VPN and firewall. Each call builds new values, so a test may change what it gets
 * without affecting another.
 */
#include "router/apply/test_plans.h"

#include <string>
#include <utility>

#include "router/compile/actions.h"
#include "router/compile/plan.h"

namespace corvane::apply::testplans {

// Takes the domain from the action table, so a step agrees with the table without the caller
// naming it. An action that is not found gets "network", which lets tests build steps with unknown
// actions too. The id is not set here.
compile::ApplyStep Step(std::string action, compile::Payload payload) {
  compile::ApplyStep step;
  // The lookup must come before `action` is moved into the step below.
  const compile::ActionInfo* info = compile::FindAction(action);
  step.domain = info != nullptr ? std::string(info->domain) : "network";
  step.action = std::move(action);
  // Reads step.action because `action` has been moved from by now; the text becomes, for example,
  // "apply route.default.ensure".
  step.description = "apply " + step.action;
  step.payload = std::move(payload);
  return step;
}

// Two uplinks with metrics 10 and 20. The kernel prefers the lower metric, so wan1 leads and wan2
// stands by.
compile::WANFailoverPayload Failover() {
  compile::WANFailoverPayload p;
  p.id = "wan-failover";
  p.members = {{"wan1", "eth0", "192.0.2.1", 10}, {"wan2", "eth1", "198.51.100.1", 20}};
  return p;
}

// Both uplinks share metric 100; the last number of a member is its weight, so eth0 gets three
// shares to eth1's one.
compile::WANLoadBalancePayload LoadBalance() {
  compile::WANLoadBalancePayload p;
  p.id = "wan-lb";
  p.metric = 100;
  p.members = {{"wan1", "eth0", "192.0.2.1", 3}, {"wan2", "eth1", "198.51.100.1", 1}};
  return p;
}

// A plan with one step for each action named below, every payload filled with fixed sample values.
// Where an action has a counterpart that undoes it, the two mostly name different objects, so the
// later step does not simply cancel the earlier one.
compile::ApplyPlan EveryAction() {
  using namespace compile;
  ApplyPlan plan;
  plan.id = "plan-1";
  plan.AddStep(Step("interface.delete", InterfacePayload{"lan", "eth9", "lan"}));
  plan.AddStep(Step("interface.link.up", InterfacePayload{"lan", "eth1", "lan"}));
  plan.AddStep(Step("interface.vrf.ensure", VRFPayload{"lan", "vrf-blue", 100}));
  // Names the VRF of the step before it, with the same number 100.
  plan.AddStep(Step("interface.vrf.set", InterfaceVRFPayload{"lan", "eth2", "vrf-blue", 100}));
  // Clearing names only the interface: the VRF name is empty and the number 0.
  plan.AddStep(Step("interface.vrf.clear", InterfaceVRFPayload{"lan", "eth3", "", 0}));
  plan.AddStep(
      Step("interface.bridge.ensure", BridgePayload{"lan",
                                                    "br0",
                                                    "lan",
                                                    {"eth4", "eth5"},
                                                    false,
                                                    true,
                                                    {{10, {"eth4"}, {"eth5"}, {"eth5"}}}}));
  plan.AddStep(Step("interface.bond.ensure",
                    BondPayload{"lan", "bond0", "lan", {"eth6", "eth7"}, "802.3ad", 100}));
  // Name, parent and number agree: eth1.20 is VLAN 20 on eth1.
  plan.AddStep(Step("interface.vlan.ensure", VLANPayload{"lan", "eth1.20", "eth1", 20}));
  plan.AddStep(Step("interface.mtu.ensure", InterfaceMTUPayload{"lan", "eth1", "lan", 1500}));
  plan.AddStep(Step("interface.address.ensure",
                    InterfaceAddressPayload{"lan", "eth1", "lan", "192.0.2.1/24"}));
  plan.AddStep(Step("interface.address.remove",
                    InterfaceAddressPayload{"lan", "eth1", "lan", "192.0.2.9/24"}));
  plan.AddStep(Step("interface.dhcp.client.ensure", DHCPClientPayload{"wan", "eth0"}));
  plan.AddStep(Step("interface.dhcp.client.stop", DHCPClientPayload{"wan2", "eth8"}));
  // "pppoe-secret-1" occurs once in the plan, as do "vrrp-secret-1" and "wg-secret-1" further
  // down. A test that searches its output for one of them can tell which step let it out.
  plan.AddStep(Step(
      "interface.pppoe.client.ensure",
      PPPoEClientPayload{"wan", "ppp0", "eth0", "", "user", "pppoe-secret-1", "", "", 0, true}));
  // The stop step fills in little more than the interface, ppp1; user and secret stay empty.
  plan.AddStep(Step("interface.pppoe.client.stop",
                    PPPoEClientPayload{"wan", "ppp1", "", "", "", "", "", "", 0, false}));
  plan.AddStep(Step("interface.network_manager.reconcile",
                    NetworkManagerPayload{"wan", "eth0", "wan", "dhcp", false}));
  plan.AddStep(Step("route.default.ensure", DefaultRoutePayload{"wan", "eth0", "192.0.2.254"}));
  plan.AddStep(Step("route.default.remove", DefaultRoutePayload{"wan", "eth0", "192.0.2.253"}));
  plan.AddStep(Step("route.static.ensure",
                    StaticRoutePayload{"r1", "10.1.0.0/16", "192.0.2.10", "lan", "eth1", 50}));
  // A removal without a gateway and with 0 where the ensure step has 50.
  plan.AddStep(
      Step("route.static.remove", StaticRoutePayload{"r2", "10.2.0.0/16", "", "lan", "eth1", 0}));
  plan.AddStep(Step("route.policy.ensure", PolicyRoutePayload{"p1", "10.0.0.0/24", "", "wan",
                                                              "eth0", "192.0.2.254", 200, 1000}));
  // Uses table 201 and priority 1001, apart from the 200 and 1000 of the ensure step, and names
  // neither interface nor gateway.
  plan.AddStep(Step("route.policy.remove",
                    PolicyRoutePayload{"p2", "any", "10.9.0.0/16", "", "", "", 201, 1001}));
  // Ensure and remove get equal payloads, for failover as for load balancing, so each removal
  // names what its ensure step names.
  plan.AddStep(Step("route.failover.ensure", Failover()));
  plan.AddStep(Step("route.failover.remove", Failover()));
  plan.AddStep(Step("route.load_balance.ensure", LoadBalance()));
  plan.AddStep(Step("route.load_balance.remove", LoadBalance()));
  plan.AddStep(Step("system.sysctl.ensure", SysctlPayload{"net.ipv4.ip_forward", "1"}));
  plan.AddStep(Step("services.unbound.apply",
                    UnboundPayload{true, "server:\n", "/run/unbound.conf", "", "", 53}));
  // The larger payloads are filled field by field from here on; fields not named keep their
  // defaults.
  ipv6pd::Artifact pd;
  pd.enabled = true;
  pd.config = "ipv6rs\n";
  pd.wan_interface = "eth0";
  plan.AddStep(Step("services.ipv6pd.apply", pd));
  plan.AddStep(Step("services.ntp.apply",
                    NTPPayload{true, "pool 192.0.2.123\n", "/run/chrony.conf", "", {"eth1"}, {}}));
  dnsmasq::Artifact dns;
  dns.enabled = true;
  dns.config = "interface=eth1\n";
  plan.AddStep(Step("services.dnsmasq.apply", dns));
  plan.AddStep(Step("services.mdns.apply", MDNSPayload{true, "[server]\n", "/etc/a.conf", {}}));
  nat64::Artifact nat64;
  nat64.enabled = true;
  nat64.config = "tun-device nat64\n";
  nat64.tun_interface = "nat64";
  nat64.wan_interface = "eth0";
  nat64.prefix = "64:ff9b::/96";
  // The address lies inside the pool set on the next line.
  nat64.ipv4_address = "192.168.255.1";
  nat64.ipv4_pool = "192.168.255.0/24";
  plan.AddStep(Step("services.nat64.apply", nat64));
  sqm::Artifact sqm;
  sqm.enabled = true;
  // eth8 is listed for cleanup only; the policy below shapes eth0.
  sqm.cleanup_interfaces = {"eth8"};
  sqm.policies.emplace_back();
  // The reference stays valid only while `policies` does not grow, so a second policy must be
  // added after the last use of this one. The same holds for `group` and `process` below.
  sqm::Policy& policy = sqm.policies.back();
  policy.id = "wan";
  policy.interface = "eth0";
  policy.ifb_interface = "ifb4eth0";
  policy.algorithm = "cake";
  policy.download_kbps = 100000;
  policy.upload_kbps = 20000;
  policy.link_layer = "ethernet";
  policy.overhead_bytes = 18;
  plan.AddStep(Step("network.qos.sqm.apply", sqm));
  vrrp::Artifact vrrp;
  vrrp.enabled = true;
  vrrp.config = "vrrp_instance lan {}\n";
  vrrp.config_path = "/run/vrrp/keepalived.conf";
  vrrp.pid_path = "/run/vrrp/keepalived.pid";
  vrrp.vrrp_pid_path = "/run/vrrp/vrrp.pid";
  vrrp.instances.emplace_back();
  vrrp::Instance& group = vrrp.instances.back();
  group.id = "lan";
  group.interface = "eth1";
  group.vrid = 51;
  group.priority = 100;
  // Two forms of address: one with prefix length and device, and a bare IPv6 address.
  group.virtual_ips = {"192.0.2.100/24 dev eth1", "2001:db8::100"};
  group.advert_interval_ms = 1000;
  group.authentication = "vrrp-secret-1";
  plan.AddStep(Step("network.ha.vrrp.apply", vrrp));
  flowexport::Artifact flows;
  flows.enabled = true;
  flows.processes.emplace_back();
  flowexport::Process& process = flows.processes.back();
  process.id = "nf-eth1";
  process.version = "10";
  process.interface = "eth1";
  // The brackets keep the colons of the IPv6 address apart from the one before port 2055.
  process.collector = "[2001:db8::9]:2055";
  process.pid_path = "/run/flowexport/nf-eth1.pid";
  process.control_socket_path = "/run/flowexport/nf-eth1.ctl";
  plan.AddStep(Step("telemetry.flow_export.apply", flows));
  WireGuardPayload wg;
  wg.config_set.enabled = true;
  wg.config_set.interfaces.emplace_back();
  wg.config_set.interfaces.back().name = "wg0";
  wg.config_set.interfaces.back().config = "[Interface]\nPrivateKey = wg-secret-1\n";
  // wg9 is to be switched off and is not among the configured interfaces, which hold only wg0.
  wg.disable_interfaces = {"wg9"};
  plan.AddStep(Step("vpn.wireguard.apply", wg));
  MeshGatewayPolicyPayload mesh;
  mesh.enabled = true;
  mesh.router_gateway_id = "gw-1";
  mesh.linked_peer_id = "peer-1";
  plan.AddStep(Step("mesh.gateway.policy.stage", mesh));
  // Family and table name, "inet" and "vantel", match those in the ruleset text.
  plan.AddStep(
      Step("firewall.nftables.apply", NFTablesPayload{"inet", "vantel", "table inet vantel {}\n"}));
  intrusion::Artifact ids;
  ids.engine = "suricata";
  ids.enabled = true;
  ids.config = "%YAML 1.1\n";
  ids.interfaces = {"eth1"};
  ids.rule_files = {"suricata.rules"};
  plan.AddStep(Step("security.intrusion.apply", ids));
  return plan;
}

}  // namespace corvane::apply::testplans

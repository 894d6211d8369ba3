/*
 * Checks the wording of payload errors by starting from a plan that passes, changing the payload
 * of one step and comparing the whole message. Three functions supply the rows, grouped by kind of
 * action, and each row carries the action, the change and the expected text. The first test builds
 * a new plan for every row, finds the step with StepOf, applies the change and validates. All rows
 * share one Rig, so its call log gathers over the run and is inspected once at the end. The second
 * test instead bounds how often the check reads a long dnsmasq text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "router/apply/executor.h"
#include "router/apply/test_plans.h"
#include "testing/text_parts.h"

// GCC 12 at -O3 reports a false -Wrestrict inside std::string for the short literals that
// these tables assign in dozens of lambdas; mending one moves the report to the next.
#pragma GCC diagnostic ignored "-Wrestrict"

namespace corvane::apply {
namespace {

using compile::ApplyPlan;
using compile::ApplyStep;
using testplans::EveryAction;
using testplans::Step;
using Fixture = testplans::Rig;

// Gives a reference into the plan, so a caller can alter the step in place; it is valid as long as
// the plan lives and its steps are not added to or removed. The first match wins, which suffices
// here because EveryAction holds one step per action.
ApplyStep& StepOf(ApplyPlan& plan, std::string_view action) {
  for (ApplyStep& step : plan.steps) {
    if (step.action == action) return step;
  }
  // ADD_FAILURE records the failure and carries on. The fatal macros can't be used here, since
  // they return without a value and this function must return a reference.
  ADD_FAILURE() << "no step " << action;
  // The first step is handed back just to have something to return, so the plan must not be empty.
  // The test is already marked as failed by then.
  return plan.steps.front();
}

// One change to the payload of the plan's `action` step and the message it must give.
struct Row {
  std::string action;
  // Takes the whole payload variant rather than one record, so that rows for different record
  // types fit in one vector.
  std::function<void(compile::Payload&)> change;
  std::string want;  // after "preflight <step id>: "; empty: the plan still passes
};

// Builds a row from a change written against one record type. T has to be spelled out at the call,
// because it can't be deduced from a lambda passed as a std::function.
template <typename T>
Row Change(std::string action, std::function<void(T&)> change, std::string want) {
  // change is captured by copy because the row outlives this call. std::get gives a reference, so
  // the edit lands in the plan's own step; if the action carries another record type it throws
  // std::bad_variant_access, so a mismatched row can't go by unnoticed.
  return Row{std::move(action), [change](compile::Payload& p) { change(std::get<T>(p)); },
             std::move(want)};
}

// Rows for the interface actions. The same name rules serve many fields, so the label at the front
// of each message is what tells them apart: "lo" as a vrf is reported as "vrf interface", and as a
// bond member as "bond member". Together the rows cover an empty name, one that is too long, a bad
// first character, doubled dots, a character outside the set and the loopback name.
std::vector<Row> NetworkRows() {
  using namespace compile;
  using IP = InterfacePayload;
  using IV = InterfaceVRFPayload;
  // Several rows sit just outside a limit: mtu 575 against a minimum of 576, vlan id 4095 against
  // a maximum of 4094, table 2147483648 against 2147483647. The name "eth0123456789012" has 3 + 13
  // = 16 characters, one over the limit. For a bond, miimon_ms 9 is refused but 0 passes although
  // it lies below 10, and the same row shows that an unknown mode is let through. Rows that index
  // members[0], members[1] or vlans[0] rely on EveryAction providing that many entries.
  return {
      Change<IP>(
          "interface.delete", [](IP& p) { p.interface = ""; }, "interface is required"),
      Change<IP>(
          "interface.link.up", [](IP& p) { p.interface = "eth0123456789012"; },
          "interface must be 15 characters or fewer"),
      Change<IV>(
          "interface.vrf.set", [](IV& p) { p.vrf = "lo"; },
          "vrf interface must not be the loopback interface"),
      Change<IV>(
          "interface.vrf.set", [](IV& p) { p.table = 0; },
          "vrf table must be between 1 and 2147483647"),
      Change<IV>(
          "interface.vrf.clear", [](IV& p) { p.interface = "-x"; },
          "interface must start and end with an ASCII letter or digit"),
      Change<VRFPayload>(
          "interface.vrf.ensure", [](VRFPayload& p) { p.interface = "a..b"; },
          "vrf interface must not contain consecutive dots"),
      Change<VRFPayload>(
          "interface.vrf.ensure", [](VRFPayload& p) { p.table = 2147483648; },
          "vrf table must be between 1 and 2147483647"),
      Change<InterfaceMTUPayload>(
          "interface.mtu.ensure", [](InterfaceMTUPayload& p) { p.mtu = 575; },
          "mtu must be between 576 and 9000"),
      Change<VLANPayload>(
          "interface.vlan.ensure", [](VLANPayload& p) { p.parent = ""; },
          "parent interface is required"),
      Change<VLANPayload>(
          "interface.vlan.ensure", [](VLANPayload& p) { p.id = 4095; },
          "vlan id must be between 1 and 4094"),
      Change<BondPayload>(
          "interface.bond.ensure", [](BondPayload& p) { p.members.clear(); },
          "bond members are required"),
      Change<BondPayload>(
          "interface.bond.ensure", [](BondPayload& p) { p.members[1] = "lo"; },
          "bond member must not be the loopback interface"),
      Change<BondPayload>(
          "interface.bond.ensure", [](BondPayload& p) { p.miimon_ms = 9; },
          "bond miimon_ms must be between 10 and 60000"),
      Change<BondPayload>(
          "interface.bond.ensure", [](BondPayload& p) { p.miimon_ms = 0, p.mode = "bogus"; }, ""),
      Change<BridgePayload>(
          "interface.bridge.ensure", [](BridgePayload& p) { p.members.clear(); },
          "bridge members are required"),
      Change<BridgePayload>(
          "interface.bridge.ensure", [](BridgePayload& p) { p.members[0] = "a b"; },
          "bridge member may contain only ASCII letters, digits, '-', '_' and '.'"),
      Change<BridgePayload>(
          "interface.bridge.ensure", [](BridgePayload& p) { p.vlans[0].id = 0; },
          "bridge vlan id must be between 1 and 4094"),
      Change<BridgePayload>(
          "interface.bridge.ensure", [](BridgePayload& p) { p.vlans[0].pvid = {""}; },
          "bridge vlan member is required"),
      Change<InterfaceAddressPayload>(
          "interface.address.ensure", [](InterfaceAddressPayload& p) { p.address = "192.0.2.1"; },
          "address must be a valid CIDR prefix"),
      Change<InterfaceAddressPayload>(
          "interface.address.remove", [](InterfaceAddressPayload& p) { p.address = " 10.0.0.1/8"; },
          "address must not contain leading or trailing whitespace"),
      Change<InterfaceAddressPayload>(
          "interface.address.remove", [](InterfaceAddressPayload& p) { p.address = ""; },
          "address is required"),
      Change<DHCPClientPayload>(
          "interface.dhcp.client.ensure", [](DHCPClientPayload& p) { p.interface = ""; },
          "interface is required"),
      Change<PPPoEClientPayload>(
          "interface.pppoe.client.ensure", [](PPPoEClientPayload& p) { p.vrf = "lo"; },
          "vrf interface must not be the loopback interface"),
      Change<PPPoEClientPayload>(
          "interface.pppoe.client.ensure", [](PPPoEClientPayload& p) { p.username = " "; },
          "username is required"),
      Change<PPPoEClientPayload>(
          "interface.pppoe.client.ensure", [](PPPoEClientPayload& p) { p.password = ""; }, ""),
      Change<PPPoEClientPayload>(
          "interface.pppoe.client.stop", [](PPPoEClientPayload& p) { p.interface = "lo"; },
          "interface must not be the loopback interface"),
      Change<NetworkManagerPayload>(
          "interface.network_manager.reconcile", [](NetworkManagerPayload& p) { p.interface = ""; },
          "interface is required"),
  };
}

// Rows for routes, from a single default route to the groups of WAN members. They fix where the
// rules differ between records: a default route takes an IPv6 gateway, while static, policy and
// failover routes want IPv4; a static metric may be 0, while the load-balance metric starts at 1.
// Removing a policy route passes with an empty interface and the gateway "x", but its table and
// priority are still checked.
std::vector<Row> RouteRows() {
  using namespace compile;
  using DR = DefaultRoutePayload;
  using SR = StaticRoutePayload;
  using PR = PolicyRoutePayload;
  using FO = WANFailoverPayload;
  using LB = WANLoadBalancePayload;
  return {
      Change<DR>(
          "route.default.ensure", [](DR& p) { p.gateway = "2001:db8::1"; }, ""),
      Change<DR>(
          "route.default.ensure", [](DR& p) { p.gateway = ""; }, "gateway is required"),
      Change<DR>(
          "route.default.remove", [](DR& p) { p.gateway = "192.0.2.1 "; },
          "gateway must not contain leading or trailing whitespace"),
      Change<DR>(
          "route.default.remove", [](DR& p) { p.gateway = "gw"; },
          "gateway must be a valid IP address"),
      Change<SR>(
          "route.static.ensure", [](SR& p) { p.destination = "default"; }, ""),
      Change<SR>(
          "route.static.ensure", [](SR& p) { p.destination = "10.1.2.3/24"; },
          "destination CIDR prefix must have host bits set to zero"),
      Change<SR>(
          "route.static.ensure", [](SR& p) { p.destination = "2001:db8::/32"; },
          "destination IPv6 routes are not supported yet"),
      Change<SR>(
          "route.static.ensure", [](SR& p) { p.destination = "2001:db8::1/32"; },
          "destination CIDR prefix must have host bits set to zero"),
      Change<SR>(
          "route.static.ensure", [](SR& p) { p.destination = " 10.0.0.0/8"; },
          "destination must not contain leading or trailing whitespace"),
      Change<SR>(
          "route.static.ensure", [](SR& p) { p.destination = "10.0.0.1"; },
          "destination must be default or a valid CIDR prefix"),
      Change<SR>(
          "route.static.remove", [](SR& p) { p.destination = ""; }, "destination is required"),
      Change<SR>(
          "route.static.ensure", [](SR& p) { p.gateway = "2001:db8::1"; },
          "gateway must be an IPv4 address"),
      Change<SR>(
          "route.static.ensure", [](SR& p) { p.gateway = "::ffff:192.0.2.1"; },
          "gateway must be an IPv4 address"),
      Change<SR>(
          "route.static.ensure", [](SR& p) { p.metric = 65536; },
          "metric must be between 0 and 65535"),
      Change<PR>(
          "route.policy.ensure", [](PR& p) { p.source = "all"; }, ""),
      Change<PR>(
          "route.policy.ensure", [](PR& p) { p.source = "default"; }, ""),
      Change<PR>(
          "route.policy.ensure", [](PR& p) { p.source = "192.0.2.7"; }, ""),
      Change<PR>(
          "route.policy.ensure", [](PR& p) { p.source = ""; }, "source is required"),
      Change<PR>(
          "route.policy.ensure", [](PR& p) { p.source = " "; },
          "source must not contain leading or trailing whitespace"),
      Change<PR>(
          "route.policy.ensure", [](PR& p) { p.source = "2001:db8::1"; },
          "source IPv6 policy routing is not supported yet"),
      Change<PR>(
          "route.policy.ensure", [](PR& p) { p.source = "2001:db8::/32"; },
          "source IPv6 policy routing is not supported yet"),
      Change<PR>(
          "route.policy.ensure", [](PR& p) { p.destination = "10.0.0.1/8"; },
          "destination CIDR prefix must have host bits set to zero"),
      Change<PR>(
          "route.policy.ensure", [](PR& p) { p.destination = "lan"; },
          "destination must be all, any, an IP address, or a CIDR prefix"),
      Change<PR>(
          "route.policy.ensure", [](PR& p) { p.interface = ""; }, "interface is required"),
      Change<PR>(
          "route.policy.ensure", [](PR& p) { p.gateway = "2001:db8::1"; },
          "gateway must be an IPv4 address"),
      Change<PR>(
          "route.policy.remove", [](PR& p) { p.interface = "", p.gateway = "x"; }, ""),
      Change<PR>(
          "route.policy.remove", [](PR& p) { p.table = 99; },
          "table must be between 100 and 32767"),
      Change<PR>(
          "route.policy.remove", [](PR& p) { p.priority = 32766; },
          "priority must be between 100 and 32765"),
      Change<FO>(
          "route.failover.ensure", [](FO& p) { p.members.clear(); },
          "failover members are required"),
      Change<FO>(
          "route.failover.ensure", [](FO& p) { p.members[1].gateway = ""; },
          "failover members[1].gateway is required"),
      Change<FO>(
          "route.failover.remove", [](FO& p) { p.members[0].gateway = "2001:db8::1"; },
          "failover members[0].gateway must be an IPv4 address"),
      Change<FO>(
          "route.failover.remove", [](FO& p) { p.members[1].interface = "lo"; },
          "failover members[1].interface must not be the loopback interface"),
      Change<FO>(
          "route.failover.remove", [](FO& p) { p.members[0].metric = -1; },
          "failover members[0].metric must be between 0 and 65535"),
      Change<LB>(
          "route.load_balance.ensure", [](LB& p) { p.members.clear(); },
          "load-balance members require at least one WAN nexthop"),
      Change<LB>(
          "route.load_balance.ensure", [](LB& p) { p.metric = 0; },
          "load-balance metric must be between 1 and 65535"),
      Change<LB>(
          "route.load_balance.remove", [](LB& p) { p.members[1].gateway = ""; },
          "load-balance members[1].gateway is required"),
      Change<LB>(
          "route.load_balance.remove", [](LB& p) { p.members[0].interface = ""; },
          "load-balance members[0].interface is required"),
      Change<LB>(
          "route.load_balance.remove", [](LB& p) { p.members[1].weight = 257; },
          "load-balance members[1].weight must be between 1 and 256"),
  };
}

// Rows for services, VPN, telemetry and the rest. Several show what switching a service off does
// and does not excuse. With enabled false, dnsmasq and unbound may lack a config, NAT64 may keep a
// bad prefix and VRRP may have neither config nor instances. Still checked when off are
// WireGuard's disable_interfaces, the SQM algorithm, the VRRP config_path and, when the mesh
// policy holds a resource, its interface.
std::vector<Row> ServiceRows() {
  using namespace compile;
  using D = dnsmasq::Artifact;
  using N = nat64::Artifact;
  using W = WireGuardPayload;
  using S = sqm::Artifact;
  using V = vrrp::Artifact;
  using F = flowexport::Artifact;
  using I = intrusion::Artifact;
  using M = MeshGatewayPolicyPayload;
  return {
      Change<SysctlPayload>(
          "system.sysctl.ensure", [](SysctlPayload& p) { p.key = ""; }, "sysctl key is required"),
      Change<SysctlPayload>(
          "system.sysctl.ensure", [](SysctlPayload& p) { p.value = "\t"; },
          "sysctl value is required"),
      Change<NFTablesPayload>(
          "firewall.nftables.apply", [](NFTablesPayload& p) { p.ruleset = ""; },
          "nftables ruleset is required"),
      Change<D>(
          "services.dnsmasq.apply", [](D& p) { p.config = ""; }, "dnsmasq config is required"),
      Change<D>(
          "services.dnsmasq.apply", [](D& p) { p.enabled = false, p.config = ""; }, ""),
      Change<D>(
          "services.dnsmasq.apply",
          [](D& p) {
            // With instances present the expected error is about an instance, so the empty main
            // text must not be reported ahead of it.
            p.config = "";
            p.instances.resize(2);
            p.instances[0].config = "";  // disabled instance
            // The second instance is switched on but given no text, so it is the one that has to
            // be refused; the first has none either but is off.
            p.instances[1].enabled = true;
          },
          "dnsmasq instance config is required"),
      Change<D>(
          "services.dnsmasq.apply",
          [](D& p) {
            // The main config keeps its valid text from EveryAction, so the error can come only
            // from the instance.
            p.instances.resize(1);
            p.instances[0].enabled = true;
            // Nothing but white space, split over three parts of 1, 3 and 1 characters. The text
            // is not empty and its first part is not the whole of it, so the check has to go
            // through all three parts before it can say that a config is missing.
            p.instances[0].config = testing::MadeFromParts({"\n", " \t\n", "\n"});
          },
          "dnsmasq instance config is required"),
      Change<UnboundPayload>(
          "services.unbound.apply", [](UnboundPayload& p) { p.config = ""; },
          "unbound config is required"),
      Change<UnboundPayload>(
          "services.unbound.apply", [](UnboundPayload& p) { p.enabled = false, p.config = ""; },
          ""),
      Change<ipv6pd::Artifact>(
          "services.ipv6pd.apply", [](ipv6pd::Artifact& p) { p.wan_interface = ""; },
          "ipv6pd wan interface is required"),
      Change<ipv6pd::Artifact>(
          "services.ipv6pd.apply", [](ipv6pd::Artifact& p) { p.config = ""; },
          "ipv6pd config is required"),
      Change<NTPPayload>(
          "services.ntp.apply", [](NTPPayload& p) { p.config = ""; }, "NTP config is required"),
      Change<NTPPayload>(
          "services.ntp.apply",
          [](NTPPayload& p) {
            // eth1 is valid and lo is not, so the [1] in the message proves that the list is
            // walked past its first entry and that the index counts from 0.
            p.interfaces = {"eth1", "lo"};
          },
          "NTP interfaces[1] must not be the loopback interface"),
      Change<MDNSPayload>(
          "services.mdns.apply", [](MDNSPayload& p) { p.config = ""; }, "mdns config is required"),
      Change<N>(
          "services.nat64.apply", [](N& p) { p.config = ""; }, "NAT64 config is required"),
      Change<N>(
          "services.nat64.apply", [](N& p) { p.tun_interface = ""; },
          "NAT64 TUN interface is required"),
      Change<N>(
          "services.nat64.apply", [](N& p) { p.wan_interface = "lo"; },
          "NAT64 WAN interface must not be the loopback interface"),
      Change<N>(
          "services.nat64.apply", [](N& p) { p.prefix = "64:ff9b::"; },
          "NAT64 prefix must be a valid CIDR prefix"),
      Change<N>(
          "services.nat64.apply", [](N& p) { p.ipv4_address = "2001:db8::1"; },
          "NAT64 IPv4 address must be an IPv4 address"),
      Change<N>(
          "services.nat64.apply", [](N& p) { p.ipv4_pool = ""; }, "NAT64 IPv4 pool is required"),
      Change<N>(
          "services.nat64.apply", [](N& p) { p.enabled = false, p.prefix = "x"; }, ""),
      Change<W>(
          "vpn.wireguard.apply", [](W& p) { p.disable_interfaces = {"lo"}; },
          "wireguard disable_interfaces[0] must not be the loopback interface"),
      Change<W>(
          "vpn.wireguard.apply",
          [](W& p) { p.config_set.enabled = false, p.disable_interfaces = {""}; },
          "wireguard disable_interfaces[0] is required"),
      Change<W>(
          "vpn.wireguard.apply", [](W& p) { p.config_set.interfaces.clear(); },
          "wireguard interfaces are required when enabled"),
      Change<W>(
          "vpn.wireguard.apply", [](W& p) { p.config_set.interfaces[0].name = ""; },
          "wireguard interfaces[0].name is required"),
      Change<W>(
          "vpn.wireguard.apply", [](W& p) { p.config_set.interfaces[0].config = ""; },
          "wireguard interfaces[0].config is required"),
      Change<S>(
          "network.qos.sqm.apply", [](S& p) { p.cleanup_interfaces = {"lo"}; },
          "SQM cleanup_interfaces[0] must not be the loopback interface"),
      Change<S>(
          "network.qos.sqm.apply", [](S& p) { p.policies[0].id = ""; },
          "SQM policies[0].id is required"),
      Change<S>(
          "network.qos.sqm.apply", [](S& p) { p.policies[0].interface = ""; },
          "SQM policies[0].interface is required"),
      Change<S>(
          "network.qos.sqm.apply", [](S& p) { p.policies[0].ifb_interface = ""; },
          "SQM policies[0].ifb_interface is required"),
      Change<S>(
          "network.qos.sqm.apply", [](S& p) { p.enabled = false, p.policies[0].algorithm = "htb"; },
          "SQM policies[0].algorithm must be cake or fq_codel"),
      Change<S>(
          "network.qos.sqm.apply", [](S& p) { p.policies[0].download_kbps = 0; },
          "SQM policies[0].download_kbps must be between 1 and 100000000"),
      Change<S>(
          "network.qos.sqm.apply", [](S& p) { p.policies[0].upload_kbps = 100000001; },
          "SQM policies[0].upload_kbps must be between 1 and 100000000"),
      Change<S>(
          "network.qos.sqm.apply", [](S& p) { p.policies[0].link_layer = ""; },
          "SQM policies[0].link_layer must be none, ethernet, atm, or ptm"),
      Change<S>(
          "network.qos.sqm.apply", [](S& p) { p.policies[0].overhead_bytes = -65; },
          "SQM policies[0].overhead_bytes must be between -64 and 256"),
      Change<V>(
          "network.ha.vrrp.apply", [](V& p) { p.enabled = false, p.config_path = ""; },
          "VRRP config_path is required"),
      Change<V>(
          "network.ha.vrrp.apply", [](V& p) { p.pid_path = ""; }, "VRRP pid_path is required"),
      Change<V>(
          "network.ha.vrrp.apply", [](V& p) { p.vrrp_pid_path = ""; },
          "VRRP vrrp_pid_path is required"),
      Change<V>(
          "network.ha.vrrp.apply", [](V& p) { p.config = ""; }, "VRRP config is required"),
      Change<V>(
          "network.ha.vrrp.apply", [](V& p) { p.instances.clear(); },
          "VRRP instances are required when enabled"),
      Change<V>(
          "network.ha.vrrp.apply",
          [](V& p) { p.enabled = false, p.config = "", p.instances.clear(); }, ""),
      Change<V>(
          "network.ha.vrrp.apply", [](V& p) { p.instances[0].id = ""; },
          "VRRP instances[0].id is required"),
      Change<V>(
          "network.ha.vrrp.apply", [](V& p) { p.instances[0].interface = ""; },
          "VRRP instances[0].interface is required"),
      Change<V>(
          "network.ha.vrrp.apply", [](V& p) { p.instances[0].vrid = 256; },
          "VRRP instances[0].vrid must be between 1 and 255"),
      Change<V>(
          "network.ha.vrrp.apply", [](V& p) { p.instances[0].priority = 255; },
          "VRRP instances[0].priority must be between 1 and 254"),
      Change<V>(
          "network.ha.vrrp.apply", [](V& p) { p.instances[0].advert_interval_ms = 99; },
          "VRRP instances[0].advert_interval_ms must be between 100 and 10000"),
      Change<V>(
          "network.ha.vrrp.apply", [](V& p) { p.instances[0].virtual_ips.clear(); },
          "VRRP instances[0].virtual_ips requires at least one address"),
      Change<V>(
          "network.ha.vrrp.apply", [](V& p) { p.instances[0].virtual_ips[1] = "eth1 dev x"; },
          "VRRP instances[0].virtual_ips[1] must start with a valid IP address or CIDR prefix"),
      Change<V>(
          "network.ha.vrrp.apply", [](V& p) { p.instances[0].virtual_ips[1] = " "; },
          "VRRP instances[0].virtual_ips[1] is required"),
      Change<F>(
          "telemetry.flow_export.apply", [](F& p) { p.processes[0].id = ""; },
          "flow export processes[0].id is required"),
      Change<F>(
          "telemetry.flow_export.apply", [](F& p) { p.processes[0].interface = "lo"; },
          "flow export processes[0].interface must not be the loopback interface"),
      Change<F>(
          "telemetry.flow_export.apply", [](F& p) { p.processes[0].source_interface = "-"; },
          "flow export processes[0].source_interface must start and end with an ASCII "
          "letter or digit"),
      Change<F>(
          "telemetry.flow_export.apply", [](F& p) { p.processes[0].collector = ""; },
          "flow export processes[0].collector is required"),
      Change<F>(
          "telemetry.flow_export.apply", [](F& p) { p.processes[0].collector = "192.0.2.9"; },
          "flow export processes[0].collector must use host:port format"),
      Change<F>(
          "telemetry.flow_export.apply", [](F& p) { p.processes[0].collector = ":2055"; },
          "flow export processes[0].collector host is required"),
      Change<F>(
          "telemetry.flow_export.apply", [](F& p) { p.processes[0].collector = "192.0.2.9: 2055"; },
          "flow export processes[0].collector port must not contain leading or trailing "
          "whitespace"),
      Change<F>(
          "telemetry.flow_export.apply", [](F& p) { p.processes[0].collector = "192.0.2.9:0"; },
          "flow export processes[0].collector port must be between 1 and 65535"),
      Change<F>(
          "telemetry.flow_export.apply", [](F& p) { p.processes[0].collector = "192.0.2.9:+80"; },
          "flow export processes[0].collector port must be between 1 and 65535"),
      Change<F>(
          "telemetry.flow_export.apply", [](F& p) { p.processes[0].version = "v9"; },
          "flow export processes[0].version must be 5, 9, or 10"),
      Change<F>(
          "telemetry.flow_export.apply", [](F& p) { p.processes[0].pid_path = ""; },
          "flow export processes[0].pid_path is required"),
      Change<F>(
          "telemetry.flow_export.apply", [](F& p) { p.processes[0].control_socket_path = ""; },
          "flow export processes[0].control_socket_path is required"),
      Change<F>(
          "telemetry.flow_export.apply", [](F& p) { p.processes[0].sampling_rate = -1; },
          "flow export processes[0].sampling_rate must be between 1 and 1000000"),
      Change<I>(
          "security.intrusion.apply", [](I& p) { p.engine = ""; }, "intrusion engine is required"),
      Change<I>(
          "security.intrusion.apply", [](I& p) { p.config = ""; }, "intrusion config is required"),
      Change<I>(
          "security.intrusion.apply", [](I& p) { p.interfaces = {"lo"}; },
          "intrusion interfaces[0] must not be the loopback interface"),
      Change<I>(
          "security.intrusion.apply", [](I& p) { p.rule_files.clear(); },
          "intrusion rule files are required when intrusion detection is enabled"),
      Change<I>(
          "security.intrusion.apply", [](I& p) { p.enabled = false, p.engine = ""; }, ""),
      Change<M>(
          "mesh.gateway.policy.stage", [](M& p) { p.router_gateway_id = ""; },
          "mesh router_gateway_id is required"),
      Change<M>(
          "mesh.gateway.policy.stage", [](M& p) { p.linked_peer_id = ""; },
          "mesh linked_peer_id is required"),
      Change<M>(
          "mesh.gateway.policy.stage", [](M& p) { p.enabled = false, p.resources.resize(1); },
          "mesh interface is required"),
  };
}

// Mismatched texts and wrongly refused plans are recorded without stopping, so one run can show
// many of them; a plan that passes when it should fail ends the test at that row.
TEST(ValidateLinuxPlan, ReportsEveryPayloadProblem) {
  Fixture f;
  // The unchanged plan has to pass first. Otherwise a row's error might come from the base plan
  // and say nothing about the row's change.
  ASSERT_TRUE(f.Validate(EveryAction()));
  std::vector<Row> rows = NetworkRows();
  for (std::vector<Row> more : {RouteRows(), ServiceRows()}) {
    rows.insert(rows.end(), more.begin(), more.end());
  }
  for (const Row& row : rows) {
    // Adds the action and expected text to a failure inside this iteration, since all rows go
    // through the same statements. For a row that must pass, nothing follows the colon.
    SCOPED_TRACE(row.action + ": " + row.want);
    // A new plan per row, so one row's change can't leak into the next or hide its error.
    ApplyPlan plan = EveryAction();
    ApplyStep& step = StepOf(plan, row.action);
    row.change(step.payload);
    base::Status s = f.Validate(plan);
    if (row.want.empty()) {
      // The streamed part is evaluated only if the expectation fails, which matters because
      // error() may be read only when s holds an error.
      EXPECT_TRUE(s) << s.error().Text();
      continue;
    }
    // This has to be fatal: calling error() on a status that succeeded is undefined behaviour, so
    // the comparison must not be reached.
    ASSERT_FALSE(s);
    // The comparison is exact, so a change to the wording of a check or to the preflight prefix
    // must be matched in the rows or here. For mtu 575 the text is "preflight ", the step's id, ":
    // " and "mtu must be between 576 and 9000".
    EXPECT_EQ(s.error().Text(), "preflight " + step.id + ": " + row.want);
  }
  // The live check ran for each plan that passed, and nothing else was called.
  for (const std::string& call : f.fakes.log.Calls())
    EXPECT_EQ(call.rfind("PreflightPlan(", 0), 0U);
}

// The check of a dnsmasq text made from the block list's names reads it only up to its
// first line: a text of many megabytes is never made whole for it.
TEST(ValidateLinuxPlan, ChecksADNSMasqTextWithoutMakingItWhole) {
  Fixture f;
  ApplyPlan plan = EveryAction();
  auto& artifact = std::get<dnsmasq::Artifact>(StepOf(plan, "services.dnsmasq.apply").payload);
  // The pointer is kept so that the read count can be asked for after the text has been handed on.
  // Each part is 30 characters long, so the whole would be 1000 * 30 = 30,000 characters; what the
  // test measures is the number of reads, not the size.
  auto source = std::make_shared<const testing::TextParts>(
      std::vector<std::string>(1000, "address=/blocked.test/0.0.0.0\n"));
  artifact.config = base::SharedText(source);
  artifact.instances.resize(1);
  // An instance that is off may lack a text, as the rows above show, so this one is switched on to
  // have its text checked too.
  artifact.instances[0].enabled = true;
  artifact.instances[0].config = artifact.config;
  // Fatal, because a plan refused early might not have reached the dnsmasq step, and a low read
  // count would then prove nothing.
  ASSERT_TRUE(f.Validate(plan));
  // The bound covers checking the main text and the instance's text together. The first part
  // already holds a line with content, so there is no need to go on through the other 999.
  EXPECT_LE(source->Reads(), 2U);
}

}  // namespace
}  // namespace corvane::apply

/*
 * Checks the payloads of apply steps before they are used, one function per payload type, and
 * answers with a status that carries the error text. Most functions feed single rules into a
 * Checks object and return its Done(); loops over lists stop as soon as Failed() is true. Then
 * takes the result of a rule, while Unless takes a condition that must hold and the message for
 * when it does not. Rule calls are ordinary arguments, so within one chain they all run, even
 * after a failure. Some payloads pass unread when disabled, others are still checked in part.
 */
#include "router/apply/detail/payload_checks.h"

#include <string>
#include <vector>

#include "base/format.h"
#include "router/apply/detail/checks.h"

namespace corvane::apply::detail {
namespace {

// "<prefix>[i]<suffix>" for the entries of a list.
std::string Indexed(std::string_view prefix, size_t i, std::string_view suffix = "") {
  // Positions count from zero: Indexed("failover members", 0) gives "failover members[0]", to
  // which callers append a field such as ".interface".
  return base::Sprintf("%s[%d]%s", prefix, static_cast<int64_t>(i), suffix);
}

// Uses one label for all names, so the position is not reported. An empty list passes; callers
// that need at least one entry check that themselves.
void RequireNames(Checks& checks, std::string_view label, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    checks.Then(RequireInterfaceName(label, name));
    if (checks.Failed()) return;
  }
}

// Puts the position into the label, as in "NTP interfaces[1]". Failed() is tested before each
// name, so on checks that have already failed no name is looked at.
void RequireIndexedNames(Checks& checks, std::string_view prefix,
                         const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size() && !checks.Failed(); ++i) {
    checks.Then(RequireInterfaceName(Indexed(prefix, i), names[i]));
  }
}

using base::Fail;

}  // namespace

base::Status ValidateBondPayload(const compile::BondPayload& p) {
  Checks checks;
  checks.Then(RequireInterfaceName("interface", p.interface))
      .Unless(!p.members.empty(), "bond members are required");
  RequireNames(checks, "bond member", p.members);
  // Zero skips the range check and passes. Any other value, a negative one included, is held to 10
  // to 60000.
  if (p.miimon_ms != 0) checks.Then(RequireIntRange("bond miimon_ms", p.miimon_ms, 10, 60000));
  return checks.Done();
}

base::Status ValidateBridgePayload(const compile::BridgePayload& p) {
  Checks checks;
  checks.Then(RequireInterfaceName("interface", p.interface))
      .Unless(!p.members.empty(), "bridge members are required");
  RequireNames(checks, "bridge member", p.members);
  // VLANs are optional, so an empty list adds no rule. Names in the three lists are checked for
  // their form only and are not compared with p.members.
  for (const config::BridgeVLANConfig& vlan : p.vlans) {
    checks.Then(RequireIntRange("bridge vlan id", vlan.id, 1, 4094));
    RequireNames(checks, "bridge vlan member", vlan.tagged);
    RequireNames(checks, "bridge vlan member", vlan.untagged);
    RequireNames(checks, "bridge vlan member", vlan.pvid);
    // Leaves the outer loop too; RequireNames only ends its own.
    if (checks.Failed()) break;
  }
  return checks.Done();
}

// The gateway may be left out, but the interface may not. A metric of 0 is accepted, unlike in the
// load-balance payload.
base::Status ValidateStaticRoutePayload(const compile::StaticRoutePayload& p) {
  return Checks{}
      .Then(RequireRouteDestination("destination", p.destination))
      .Then(RequireInterfaceName("interface", p.interface))
      .Then(RequireOptionalIPv4Address("gateway", p.gateway))
      .Then(RequireIntRange("metric", p.metric, 0, 65535))
      .Done();
}

base::Status ValidatePolicyRoutePayload(const compile::PolicyRoutePayload& p, bool with_next_hop) {
  Checks checks;
  checks.Then(RequireRouteSelector("source", p.source, false))
      .Then(RequireRouteSelector("destination", p.destination, true));
  // Without a next hop the interface and gateway are not looked at, so a payload that leaves them
  // empty still passes.
  if (with_next_hop) {
    checks.Then(RequireInterfaceName("interface", p.interface))
        .Then(RequireOptionalIPv4Address("gateway", p.gateway));
  }
  // Linux puts its own rules at priority 0 for the local table and at 32766 for the main one. The
  // range 100 to 32765 keeps a policy rule after the first and before the second.
  return checks.Then(RequireIntRange("table", p.table, 100, 32767))
      .Then(RequireIntRange("priority", p.priority, 100, 32765))
      .Done();
}

base::Status ValidateWANFailoverPayload(const compile::WANFailoverPayload& p) {
  Checks checks;
  checks.Unless(!p.members.empty(), "failover members are required");
  // With no members the loop does nothing and the failure recorded above stands. Each member needs
  // a gateway, which a static route may omit.
  for (size_t i = 0; i < p.members.size() && !checks.Failed(); ++i) {
    const compile::WANFailoverMemberPayload& m = p.members[i];
    const std::string label = Indexed("failover members", i);
    checks.Then(RequireInterfaceName(label + ".interface", m.interface))
        .Then(RequireIPv4Address(label + ".gateway", m.gateway))
        .Then(RequireIntRange(label + ".metric", m.metric, 0, 65535));
  }
  return checks.Done();
}

// The metric belongs to the route as a whole and the weight to each member. A metric of 0 is
// refused here.
base::Status ValidateWANLoadBalancePayload(const compile::WANLoadBalancePayload& p) {
  Checks checks;
  checks.Unless(!p.members.empty(), "load-balance members require at least one WAN nexthop")
      .Then(RequireIntRange("load-balance metric", p.metric, 1, 65535));
  for (size_t i = 0; i < p.members.size() && !checks.Failed(); ++i) {
    const compile::WANLoadBalanceMemberPayload& m = p.members[i];
    const std::string label = Indexed("load-balance members", i);
    checks.Then(RequireInterfaceName(label + ".interface", m.interface))
        .Then(RequireIPv4Address(label + ".gateway", m.gateway))
        .Then(RequireIntRange(label + ".weight", m.weight, 1, 256));
  }
  return checks.Done();
}

base::Status ValidateDNSMasqPayload(const dnsmasq::Artifact& p) {
  // The artifact has two shapes. Without instances the top-level flag and config count; with at
  // least one instance, only the instances are read and p.enabled is ignored.
  if (p.instances.empty()) {
    if (!p.enabled) return {};
    return RequireNonEmptyText("dnsmasq config", p.config);
  }
  for (const dnsmasq::Instance& instance : p.instances) {
    // Disabled instances may have an empty config, and a list in which all are disabled passes.
    if (!instance.enabled) continue;
    if (base::Status config = RequireNonEmptyText("dnsmasq instance config", instance.config);
        !config) {
      return config;
    }
  }
  return {};
}

base::Status ValidateNTPPayload(const compile::NTPPayload& p) {
  if (!p.enabled) return {};
  Checks checks;
  checks.Then(RequireNonEmpty("NTP config", p.config));
  // An empty interface list passes; only the names that are given are checked.
  RequireIndexedNames(checks, "NTP interfaces", p.interfaces);
  return checks.Done();
}

base::Status ValidateNAT64Payload(const nat64::Artifact& p) {
  // A disabled payload passes whatever else it holds. Once enabled, none of the fields below may
  // be left out.
  if (!p.enabled) return {};
  return Checks{}
      .Then(RequireNonEmpty("NAT64 config", p.config))
      .Then(RequireInterfaceName("NAT64 TUN interface", p.tun_interface))
      .Then(RequireInterfaceName("NAT64 WAN interface", p.wan_interface))
      .Then(RequireIPPrefix("NAT64 prefix", p.prefix))
      .Then(RequireIPv4Address("NAT64 IPv4 address", p.ipv4_address))
      .Then(RequireIPPrefix("NAT64 IPv4 pool", p.ipv4_pool))
      .Done();
}

base::Status ValidateWireGuardPayload(const compile::WireGuardPayload& p) {
  Checks checks;
  // Comes before the look at `enabled`, because the list of interfaces to disable is checked for a
  // disabled set as well.
  RequireIndexedNames(checks, "wireguard disable_interfaces", p.disable_interfaces);
  const wireguard::ConfigSet& set = p.config_set;
  // Returns Done() and not a plain success, or a bad name in the disable list would be lost.
  if (!set.enabled) return checks.Done();
  checks.Unless(!set.interfaces.empty(), "wireguard interfaces are required when enabled");
  for (size_t i = 0; i < set.interfaces.size() && !checks.Failed(); ++i) {
    const std::string label = Indexed("wireguard interfaces", i);
    checks.Then(RequireInterfaceName(label + ".name", set.interfaces[i].name))
        .Then(RequireNonEmpty(label + ".config", set.interfaces[i].config));
  }
  return checks.Done();
}

// There is no enabled flag: an artifact without policies passes as long as its cleanup names are
// valid.
base::Status ValidateSQMPayload(const sqm::Artifact& p) {
  Checks checks;
  RequireIndexedNames(checks, "SQM cleanup_interfaces", p.cleanup_interfaces);
  for (size_t i = 0; i < p.policies.size() && !checks.Failed(); ++i) {
    const sqm::Policy& policy = p.policies[i];
    const std::string label = Indexed("SQM policies", i);
    // Both choices are compared exactly, so "CAKE" is refused, and so is an empty link layer: it
    // has to be given as "none".
    const bool algorithm = policy.algorithm == "cake" || policy.algorithm == "fq_codel";
    const bool link_layer = policy.link_layer == "none" || policy.link_layer == "ethernet" ||
                            policy.link_layer == "atm" || policy.link_layer == "ptm";
    checks.Then(RequireNonEmpty(label + ".id", policy.id))
        .Then(RequireInterfaceName(label + ".interface", policy.interface))
        .Then(RequireInterfaceName(label + ".ifb_interface", policy.ifb_interface))
        .Unless(algorithm, label + ".algorithm must be cake or fq_codel")
        .Then(RequireIntRange(label + ".download_kbps", policy.download_kbps, 1, 100000000))
        .Then(RequireIntRange(label + ".upload_kbps", policy.upload_kbps, 1, 100000000))
        .Unless(link_layer, label + ".link_layer must be none, ethernet, atm, or ptm")
        .Then(RequireIntRange(label + ".overhead_bytes", policy.overhead_bytes, -64, 256));
  }
  return checks.Done();
}

base::Status ValidateVRRPPayload(const vrrp::Artifact& p) {
  Checks checks;
  // The three paths are required even when VRRP is disabled; the config text and at least one
  // instance only when it is enabled.
  checks.Then(RequireNonEmpty("VRRP config_path", p.config_path))
      .Then(RequireNonEmpty("VRRP pid_path", p.pid_path))
      .Then(RequireNonEmpty("VRRP vrrp_pid_path", p.vrrp_pid_path));
  if (p.enabled) {
    checks.Then(RequireNonEmpty("VRRP config", p.config))
        .Unless(!p.instances.empty(), "VRRP instances are required when enabled");
  }
  // Runs whatever p.enabled says, so instances left in a disabled payload must be valid too.
  for (size_t i = 0; i < p.instances.size() && !checks.Failed(); ++i) {
    const vrrp::Instance& instance = p.instances[i];
    const std::string label = Indexed("VRRP instances", i);
    checks.Then(RequireNonEmpty(label + ".id", instance.id))
        .Then(RequireInterfaceName(label + ".interface", instance.interface))
        .Then(RequireIntRange(label + ".vrid", instance.vrid, 1, 255))
        .Then(RequireIntRange(label + ".priority", instance.priority, 1, 254))
        .Then(
            RequireIntRange(label + ".advert_interval_ms", instance.advert_interval_ms, 100, 10000))
        .Unless(!instance.virtual_ips.empty(),
                label + ".virtual_ips requires at least one address");
    // The label grows by a second index, as in "VRRP instances[0].virtual_ips[1]".
    for (size_t j = 0; j < instance.virtual_ips.size() && !checks.Failed(); ++j) {
      checks.Then(
          RequireKeepalivedVIP(Indexed(label + ".virtual_ips", j), instance.virtual_ips[j]));
    }
  }
  return checks.Done();
}

base::Status ValidateFlowExportPayload(const flowexport::Artifact& p) {
  Checks checks;
  for (size_t i = 0; i < p.processes.size() && !checks.Failed(); ++i) {
    const flowexport::Process& process = p.processes[i];
    const std::string label = Indexed("flow export processes", i);
    checks.Then(RequireNonEmpty(label + ".id", process.id))
        .Then(RequireInterfaceName(label + ".interface", process.interface));
    // An empty source interface means none was chosen and is left alone.
    if (!process.source_interface.empty()) {
      checks.Then(RequireInterfaceName(label + ".source_interface", process.source_interface));
    }
    // The version is text, so "05" or "v9" is refused.
    const bool version =
        process.version == "5" || process.version == "9" || process.version == "10";
    checks.Then(RequireHostPort(label + ".collector", process.collector))
        .Unless(version, label + ".version must be 5, 9, or 10")
        .Then(RequireNonEmpty(label + ".pid_path", process.pid_path))
        .Then(RequireNonEmpty(label + ".control_socket_path", process.control_socket_path));
    // Zero passes without a range check; any other rate must lie within 1 to 1000000.
    if (process.sampling_rate != 0) {
      checks.Then(RequireIntRange(label + ".sampling_rate", process.sampling_rate, 1, 1000000));
    }
  }
  return checks.Done();
}

base::Status ValidateIntrusionPayload(const intrusion::Artifact& p) {
  if (!p.enabled) return {};
  Checks checks;
  checks.Then(RequireNonEmpty("intrusion engine", p.engine))
      .Then(RequireNonEmpty("intrusion config", p.config));
  RequireIndexedNames(checks, "intrusion interfaces", p.interfaces);
  // This return bypasses `checks`, so it is taken only while nothing has failed. Otherwise the
  // missing rule files would hide the earlier error.
  if (!checks.Failed() && p.rule_files.empty()) {
    return Fail("intrusion rule files are required when intrusion detection is enabled");
  }
  return checks.Done();
}

base::Status ValidateMeshPayload(const compile::MeshGatewayPolicyPayload& p) {
  Checks checks;
  if (p.enabled) {
    checks.Then(RequireNonEmpty("mesh router_gateway_id", p.router_gateway_id))
        .Then(RequireNonEmpty("mesh linked_peer_id", p.linked_peer_id));
  }
  // Depends on the resources and not on `enabled`: a disabled policy that still lists resources
  // needs a valid interface, while an enabled one without resources does not.
  if (!p.resources.empty()) checks.Then(RequireInterfaceName("mesh interface", p.mesh_interface));
  return checks.Done();
}

}  // namespace corvane::apply::detail

/*
 * Judges one network's DHCP settings and static leases, appending findings to the Result. Address
 * texts are parsed first, and the parsed values go on to the range and cidr checks only when DHCP
 * is enabled. Leases are checked one at a time against facts of the network worked out once in
 * LeaseNetwork. NetworkPassState holds the ids, MACs and addresses already seen, so the caller
 * must pass the same state for every network if lease ids are to be unique across them.
 */
#include "router/validate/network/network_dhcp.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/netaddr/mac.h"
#include "router/validate/addresses.h"
#include "router/validate/detail/checks.h"
#include "router/validate/detail/field.h"
#include "router/validate/lookup.h"
#include "router/validate/names.h"

namespace corvane::validate {
namespace {

// A DHCP address field and its value, when it parsed.
struct DHCPAddress {
  std::string_view key;  // "range_start", ...
  // Empty for a blank field as well as for a failed parse; the failure has been reported by then,
  // so later checks just skip the value.
  std::optional<netaddr::Addr> addr;
};

// A blank field is no error here. Whether a value is needed depends on DHCP being enabled, which
// ValidateEnabledDHCP decides from the text itself.
std::optional<netaddr::Addr> ParseDHCPAddress(std::string_view prefix, std::string_view key,
                                              const std::string& text, Result& result) {
  if (text.empty()) {
    return std::nullopt;
  }
  auto addr = netaddr::ParseAddr(text);
  if (addr) {
    return *addr;
  }
  result.AddErrorMessage(base::Sprintf("%s.dhcp.%s must be a valid IP address", prefix, key));
  return std::nullopt;
}

void ValidateInsideCIDR(std::string_view prefix, const DHCPAddress& value,
                        const netaddr::Prefix& cidr, Result& result) {
  if (!value.addr) {
    return;
  }
  if (!cidr.Contains(*value.addr)) {
    result.AddErrorMessage(
        base::Sprintf("%s.dhcp.%s must be inside %s.cidr", prefix, value.key, prefix));
  }
  if (IPv4NetworkBoundary(*value.addr, cidr)) {
    result.AddErrorMessage(base::Sprintf("%s.dhcp.%s must not be the network or broadcast address",
                                         prefix, value.key));
  }
}

void ValidateRange(std::string_view prefix, const netaddr::Addr& start, const netaddr::Addr& end,
                   const std::optional<netaddr::Prefix>& address, Result& result) {
  // The family test must come first: it makes start.Is6() speak for both ends and leaves the order
  // comparison to IPv4 pairs.
  if (!detail::SameFamily(start, end)) {
    result.AddErrorFragment(prefix, ".dhcp range_start and range_end must use the same IP family");
  } else if (start.Is6()) {
    result.AddErrorFragment(prefix, ".dhcp IPv6 ranges are not supported yet");
  } else if (start > end) {
    result.AddErrorFragment(prefix, ".dhcp.range_start must be lower than or equal to range_end");
  }
  if (!address) {
    return;
  }
  const netaddr::Addr& gateway = address->Addr();
  // Both ends count as part of the range, so a range starting at the gateway is refused. A
  // reversed range such as .100 to .50 cannot match, and gets only the order error.
  if (detail::SameFamily(start, end) && detail::SameFamily(start, gateway) && start <= gateway &&
      gateway <= end) {
    result.AddErrorFragment(prefix, ".dhcp range must not include the interface gateway address");
  }
}

void ValidateEnabledDHCP(std::string_view prefix, const config::NetworkConfig& network,
                         const std::array<DHCPAddress, 3>& values, Result& result) {
  const config::DHCPConfig& dhcp = network.dhcp;
  // Address and cidr are separate optionals. Each check below runs on whichever is present, so a
  // missing address does not hide cidr errors.
  const std::optional<netaddr::Prefix> address = StaticInterfacePrefix(network);
  const std::optional<netaddr::Prefix> cidr = InternalNetworkPrefix(network);
  if (network.interface.role == "wan") {
    result.AddErrorFragment(prefix, ".dhcp cannot be enabled on a WAN network");
  }
  if (!address) {
    result.AddErrorFragment(prefix, ".dhcp requires a static interface address");
  }
  // Looks at the text, not the parsed value, so that an end which failed to parse is not also
  // reported as absent.
  if (dhcp.range_start.empty() || dhcp.range_end.empty()) {
    result.AddErrorFragment(prefix,
                            ".dhcp range_start and range_end are required when DHCP is enabled");
  }
  if (dhcp.dns_server.empty()) {
    result.AddWarningFragment(
        prefix, ".dhcp.dns_server is empty; DHCP clients may not receive a local DNS resolver");
  }
  // A /30 has four addresses, two of them usable once network and broadcast are taken off; a /31
  // is the first size to fall short.
  if (cidr && cidr->Addr().Is4() && cidr->Bits() >= 31) {
    result.AddErrorFragment(
        prefix, ".cidr must provide at least two usable IPv4 host addresses when DHCP is enabled");
  }
  if (cidr) {
    for (const DHCPAddress& value : values) {
      ValidateInsideCIDR(prefix, value, *cidr, result);
    }
  }
  // Relies on the order in which ValidateNetworkDHCP fills the array: start, end, DNS server.
  // Reordering it there would change which values are compared here.
  if (values[0].addr && values[1].addr) {
    ValidateRange(prefix, *values[0].addr, *values[1].addr, address, result);
  }
}

using LeasePath = detail::LazyIndexPath;

// Each failure returns early, so only a well-formed id seen for the first time reaches
// static_lease_keys.
void ValidateLeaseID(const LeasePath& path, const config::NetworkConfig& network,
                     const config::StaticLease& lease, NetworkPassState& state, Result& result) {
  if (lease.id.empty()) {
    result.AddErrorFragment(path.Get(), ".id is required");
    return;
  }
  if (!detail::CheckField(path, ".id", ValidateID(lease.id), result)) {
    return;
  }
  // Tests and records in one step. The first lease keeps the id; a later one on any network is
  // refused and gets no key.
  if (!state.static_lease_ids.insert(lease.id).second) {
    result.AddErrorMessage(base::Sprintf("duplicate static lease id %q", lease.id));
    return;
  }
  state.static_lease_keys.insert(network.id + "|" + lease.id);
}

// The octets, not the text, are compared: "00:11:..." and "00-11-..." are one MAC.
void ValidateLeaseMAC(const LeasePath& path, const config::NetworkConfig& network,
                      const config::StaticLease& lease, NetworkPassState& state, Result& result) {
  auto mac = netaddr::ParseMAC(lease.mac);
  if (!mac) {
    result.AddErrorFragment(path.Get(), ".mac must be a valid MAC address");
    return;
  }
  // Keyed by network id plus the raw octets, so the same MAC may appear again on another network.
  if (!state.static_lease_macs.insert({network.id, std::string(mac->begin(), mac->end())}).second) {
    result.AddErrorMessage(base::Sprintf("%s.mac duplicates another static lease on network %q",
                                         path.Get(), network.id));
  }
}

uint32_t IPv4Number(const netaddr::Addr& ip) {
  const std::array<uint8_t, 4> b = ip.As4();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// The facts of the lease's network that its IPv4 address is judged against, worked out
// once for all its leases.
struct LeaseNetwork {
  LeaseNetwork(std::string_view path, const config::NetworkConfig& of)
      : prefix(path), network(of), address(StaticInterfacePrefix(of)) {
    const std::optional<netaddr::Prefix> cidr = InternalNetworkPrefix(of);
    has_cidr = cidr.has_value();
    // has_cidr is already set at this point. With an IPv6 cidr the range stays at first 1 and last
    // 0, which no number satisfies, so every IPv4 lease is reported as outside.
    if (!cidr || !cidr->Addr().Is4()) {
      return;
    }
    first = IPv4Number(cidr->Addr());
    last = IPv4Number(*IPv4Broadcast(*cidr));
    // IPv4NetworkBoundary's rule: /31 and /32 have no network or broadcast address.
    has_boundary = cidr->Bits() <= 30;
  }

  // This view and the reference below are borrowed, so the object must not outlive the arguments
  // it was built from.
  std::string_view prefix;
  const config::NetworkConfig& network;
  std::optional<netaddr::Prefix> address;
  bool has_cidr = false;
  // An IPv4 cidr as numbers; an IPv6 cidr contains no lease address.
  uint32_t first = 1;
  uint32_t last = 0;
  bool has_boundary = false;
};

void ValidateLeaseIP(const LeasePath& path, const LeaseNetwork& on,
                     const config::StaticLease& lease, NetworkPassState& state, Result& result) {
  auto ip = netaddr::ParseAddr(lease.ip);
  if (!ip) {
    result.AddErrorFragment(path.Get(), ".ip must be a valid IP address");
    return;
  }
  if (!ip->Is4()) {
    result.AddErrorFragment(path.Get(), ".ip IPv6 static leases are not supported yet");
    return;
  }
  const uint32_t number = IPv4Number(*ip);
  // Does not return: a repeated address is still tested against the network, and one outside the
  // cidr is recorded all the same.
  if (!state.static_lease_addresses.insert({on.network.id, number}).second) {
    result.AddErrorMessage(base::Sprintf("%s.ip duplicates another static lease on network %q",
                                         path.Get(), on.network.id));
  }
  if (on.has_cidr && (number < on.first || number > on.last)) {
    result.AddErrorMessage(base::Sprintf("%s.ip must be inside %s.cidr", path.Get(), on.prefix));
  }
  if (on.has_boundary && (number == on.first || number == on.last)) {
    result.AddErrorFragment(path.Get(), ".ip must not be the network or broadcast address");
  }
  if (on.address && on.address->Addr() == *ip) {
    result.AddErrorFragment(path.Get(), ".ip must not be the interface gateway address");
  }
}

}  // namespace

void ValidateNetworkDHCP(std::string_view prefix, const config::NetworkConfig& network,
                         Result& result) {
  const config::DHCPConfig& dhcp = network.dhcp;
  // Braced initialisers are evaluated left to right, so parse errors come out in the order start,
  // end, DNS server, ahead of those from ValidateEnabledDHCP.
  const std::array<DHCPAddress, 3> values = {{
      {"range_start", ParseDHCPAddress(prefix, "range_start", dhcp.range_start, result)},
      {"range_end", ParseDHCPAddress(prefix, "range_end", dhcp.range_end, result)},
      {"dns_server", ParseDHCPAddress(prefix, "dns_server", dhcp.dns_server, result)},
  }};
  if (dhcp.enabled) {
    ValidateEnabledDHCP(prefix, network, values, result);
  }
}

void ValidateNetworkStaticLeases(std::string_view prefix, const config::NetworkConfig& network,
                                 NetworkPassState& state, Result& result) {
  if (network.dhcp.static_leases.empty()) {
    return;
  }
  const LeaseNetwork on(prefix, network);
  const std::string list = std::string(prefix) + ".dhcp.static_leases";
  for (size_t i = 0; i < network.dhcp.static_leases.size(); ++i) {
    const config::StaticLease& lease = network.dhcp.static_leases[i];
    const LeasePath path(list, i);
    // Reported for each lease without ending its checks, so ids are recorded even while DHCP is
    // off.
    if (!network.dhcp.enabled) {
      result.AddErrorFragment(path.Get(), " requires dhcp.enabled to be true");
    }
    ValidateLeaseID(path, network, lease, state, result);
    ValidateLeaseMAC(path, network, lease, state, result);
    if (!lease.hostname.empty()) {
      detail::CheckField(path, ".hostname", ValidateHostname(lease.hostname), result);
    }
    ValidateLeaseIP(path, on, lease, state, result);
  }
}

}  // namespace corvane::validate

/*
 * Checks one network entry at a time and appends the findings to the Result, mostly carrying on
 * after a failure so that one entry can give several messages. The public functions fix the order
 * of the file-local helpers, and with it the order of the messages. NetworkPassState carries ids,
 * bindings, prefixes and role counts from one network to the next, which is how duplicates and
 * overlaps are found. Within a network, the parsed address and cidr travel as optionals, and an
 * empty one switches off the checks that need it.
 */
#include "router/validate/network/networks_pass.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "router/validate/addresses.h"
#include "router/validate/detail/checks.h"
#include "router/validate/detail/field.h"
#include "router/validate/detail/overlap_limit.h"
#include "router/validate/endpoints.h"
#include "router/validate/names.h"
#include "router/validate/ports.h"

namespace corvane::validate {
namespace {

// Role and mode words compare exactly: "WAN" is no WAN network.
constexpr std::string_view kLAN = "lan";
constexpr std::string_view kStatic = "static";
constexpr std::string_view kPPPoE = "pppoe";

std::string Field(std::string_view prefix, std::string_view key) {
  std::string out(prefix);
  out.append(key);
  return out;
}

// An empty id is reported but not recorded, so two networks without ids are no duplicates. Any
// other id enters the set even when it broke the id rule, so a repeated bad id is reported on both
// counts.
void ValidateNetworkID(std::string_view prefix, const std::string& id, NetworkPassState& state,
                       Result& result) {
  if (id.empty()) {
    result.AddErrorFragment(prefix, ".id is required");
    return;
  }
  if (detail::CheckField(prefix, ".id", ValidateID(id), result) && ReservedSelectorID(id)) {
    result.AddErrorMessage(
        base::Sprintf("%s.id %q is reserved for selector wildcard use", prefix, id));
  }
  if (!state.network_ids.insert(id).second) {
    result.AddErrorMessage(base::Sprintf("duplicate network id %q", id));
  }
}

// Stops at the first failure. The role test precedes the id rule, so a WAN network with a profile
// gets that one error whatever the profile text. An empty profile is accepted as none chosen.
void ValidateNetworkProfile(std::string_view prefix, const config::NetworkConfig& network,
                            const IdSet& profile_policy_ids, Result& result) {
  const std::string& profile = network.profile;
  if (profile.empty()) {
    return;
  }
  if (network.interface.role == detail::kWAN) {
    result.AddErrorFragment(prefix, ".profile is only valid for LAN/OPT networks");
    return;
  }
  if (!detail::CheckField(prefix, ".profile", ValidateID(profile), result)) {
    return;
  }
  if (!profile_policy_ids.contains(profile)) {
    result.AddErrorFragment(
        prefix, ".profile must reference a built-in or configured firewall profile policy");
  }
}

void ValidateNetworkVLAN(std::string_view prefix, const config::NetworkConfig& network,
                         NetworkPassState& state, Result& result) {
  const std::optional<config::VLANConfig>& vlan = network.interface.vlan;
  if (!vlan) {
    return;
  }
  const std::string path = Field(prefix, ".interface.vlan");
  const std::string& parent = vlan->parent;
  if (parent.empty()) {
    result.AddErrorFragment(path, ".parent is required");
  } else {
    detail::CheckField(path, ".parent", ValidateInterfaceName(parent), result);
  }
  if (vlan->id < 1 || vlan->id > 4094) {
    result.AddErrorFragment(path, ".id must be between 1 and 4094");
  }
  // Two empty texts are equal, so without the empty test an entry missing both names would get
  // this error on top of the two required ones.
  if (!network.interface.name.empty() && network.interface.name == parent) {
    result.AddErrorFragment(path, ".parent must be different from interface.name");
  }
  // Incomplete bindings stay out of the map. An id above 4094 does go in, so two networks with id
  // 5000 on eth1 get their range errors and the second also a duplicate error.
  if (parent.empty() || vlan->id <= 0) {
    return;
  }
  auto [it, inserted] =
      state.vlan_bindings.try_emplace(parent + "|" + std::to_string(vlan->id), network.id);
  if (inserted) {
    return;
  }
  result.AddErrorMessage(
      base::Sprintf("%s duplicates VLAN %d on parent %q already used by network %q", path, vlan->id,
                    parent, it->second));
  // The message has to read the earlier id before this overwrites it. With a, b and c on one
  // binding, b is reported against a, and c against b.
  it->second = network.id;
}

void ValidateRole(std::string_view prefix, const std::string& role, NetworkPassState& state,
                  Result& result) {
  if (role.empty()) {
    result.AddErrorFragment(prefix, ".interface.role is required");
  }
  detail::CheckField(prefix, ".interface.role", OneOf(role, {"wan", "lan", "opt"}), result);
  // "opt" and refused words add to neither counter, so a sole WAN network with a misspelt role
  // also leads to the missing WAN error of ValidateNetworkCounts.
  if (role == kLAN) {
    ++state.lan_networks;
  }
  if (role == detail::kWAN) {
    ++state.wan_networks;
  }
}

// The newest network takes over the name, as with VLAN bindings, so three networks on eth1 give
// two errors. A missing name is skipped because ValidateNetworkInterface reports it.
void RecordAssignment(const config::NetworkConfig& network, NetworkPassState& state,
                      Result& result) {
  const std::string& name = network.interface.name;
  if (name.empty()) {
    return;
  }
  auto [it, inserted] = state.interface_assignments.try_emplace(name, network.id);
  if (inserted) {
    return;
  }
  result.AddErrorMessage(
      base::Sprintf("interface %q is assigned to both %q and %q", name, it->second, network.id));
  it->second = network.id;
}

void ValidateModeAndSizes(std::string_view prefix, const config::InterfaceConfig& itf,
                          Result& result) {
  detail::CheckField(prefix, ".interface.mode",
                     OneOf(itf.mode, {"static", "dhcp", "pppoe", "none"}), result);
  if (itf.mode == "dhcp" && itf.role != detail::kWAN) {
    result.AddErrorFragment(prefix, ".interface.mode dhcp is only valid on WAN networks");
  }
  // Zero means not set for both sizes. The clamp limits are the MTU limits less 40: 576 gives 536
  // and 9000 gives 8960.
  if (itf.mtu != 0 && (itf.mtu < 576 || itf.mtu > 9000)) {
    result.AddErrorFragment(prefix, ".interface.mtu must be between 576 and 9000");
  }
  if (itf.mss_clamp != 0 && (itf.mss_clamp < 536 || itf.mss_clamp > 8960)) {
    result.AddErrorFragment(prefix, ".interface.mss_clamp must be between 536 and 8960");
  }
  // 40 is an IPv4 header plus a TCP header without options, 20 bytes each. An mtu of 1500 allows a
  // clamp up to 1460, and 1461 draws the warning.
  if (itf.mtu != 0 && itf.mss_clamp != 0 && itf.mss_clamp > itf.mtu - 40) {
    result.AddWarningFragment(
        prefix,
        ".interface.mss_clamp is higher than the IPv4 TCP MSS normally derived from "
        "interface.mtu");
  }
  if (itf.mode == kStatic) {
    return;
  }
  if (!itf.address.empty()) {
    result.AddWarningFragment(prefix,
                              ".interface.address is ignored unless interface.mode is static");
  }
  if (!itf.gateway.empty()) {
    result.AddWarningFragment(prefix,
                              ".interface.gateway is ignored unless interface.mode is static");
  }
}

// A leftover block under another mode only warns and is not inspected. Under pppoe a wrong role
// does not end the checks, but a missing block does, as there is nothing left to read.
void ValidatePPPoE(std::string_view prefix, const config::InterfaceConfig& itf, Result& result) {
  if (itf.mode != kPPPoE) {
    if (itf.pppoe) {
      result.AddWarningFragment(prefix,
                                ".interface.pppoe is ignored unless interface.mode is pppoe");
    }
    return;
  }
  if (itf.role != detail::kWAN) {
    result.AddErrorFragment(prefix, ".interface.mode pppoe is only valid on WAN networks");
  }
  if (!itf.pppoe) {
    result.AddErrorFragment(prefix, ".interface.pppoe is required when interface.mode is pppoe");
    return;
  }
  const config::PPPoEConfig& pppoe = *itf.pppoe;
  if (pppoe.parent.empty()) {
    result.AddErrorFragment(prefix, ".interface.pppoe.parent is required");
  } else if (detail::CheckField(prefix, ".interface.pppoe.parent",
                                ValidateInterfaceName(pppoe.parent), result) &&
             pppoe.parent == itf.name) {
    result.AddErrorFragment(prefix,
                            ".interface.pppoe.parent must be different from interface.name");
  }
  if (pppoe.username.empty()) {
    result.AddErrorFragment(prefix, ".interface.pppoe.username is required");
  }
  if (pppoe.password.empty()) {
    result.AddWarningFragment(
        prefix, ".interface.pppoe.password is empty; most PPPoE providers require a password");
  }
}

// The static interface address, when the mode is static and it parses.
std::optional<netaddr::Prefix> ValidateStaticAddress(std::string_view prefix,
                                                     const config::Config& normalized,
                                                     const config::NetworkConfig& network,
                                                     Result& result) {
  if (network.interface.mode != kStatic) {
    return std::nullopt;
  }
  std::optional<netaddr::Prefix> address = StaticInterfacePrefix(network);
  if (!address) {
    result.AddErrorFragment(prefix,
                            ".interface.address must be a valid CIDR prefix for static interfaces");
    return std::nullopt;
  }
  if (!UsableUnicastAddress(address->Addr())) {
    result.AddErrorFragment(prefix, ".interface.address must be a usable interface address");
  }
  if (address->Addr().Is6() && DHCPDNSServiceWouldBind(normalized, network)) {
    result.AddErrorFragment(prefix,
                            ".interface.address IPv6 DHCP/DNS service is not supported yet");
  }
  // Returned even after the two errors above, so the gateway and cidr checks still run on an
  // address that parsed.
  return address;
}

void ValidateGateway(std::string_view prefix, const config::InterfaceConfig& itf,
                     const std::optional<netaddr::Prefix>& address, Result& result) {
  if (itf.gateway.empty()) {
    return;
  }
  auto gateway = netaddr::ParseAddr(itf.gateway);
  // This chain gives at most one message. The family test needs a parsed static address, so under
  // dhcp a gateway is tested only for syntax and usability.
  if (!gateway) {
    result.AddErrorFragment(prefix, ".interface.gateway must be a valid IP address");
  } else if (!UsableGatewayAddress(*gateway)) {
    result.AddErrorFragment(prefix, ".interface.gateway must be a usable gateway address");
  } else if (address && address->Addr().Is4() != gateway->Is4()) {
    result.AddErrorFragment(prefix,
                            ".interface.gateway must use the same IP family as interface.address");
  }
  // Kept apart from the chain, so it also runs for a gateway that parsed but was refused above.
  if (gateway && address) {
    ValidateGatewayReachable(*gateway, *address, Field(prefix, ".interface.gateway"), result);
  }
  if (itf.role != detail::kWAN) {
    result.AddWarningFragment(prefix, ".interface.gateway is normally only used by WAN networks");
  }
}

// The network prefix: the cidr of a non-WAN network that passes every cidr rule.
std::optional<netaddr::Prefix> ValidateCIDR(std::string_view prefix,
                                            const config::NetworkConfig& network,
                                            NetworkPassState& state, Result& result) {
  if (network.interface.role == detail::kWAN) {
    return std::nullopt;
  }
  auto cidr = netaddr::ParsePrefix(network.cidr);
  if (!cidr) {
    result.AddErrorFragment(prefix, ".cidr must be a valid CIDR prefix");
    return std::nullopt;
  }
  if (cidr->Masked() != *cidr) {
    result.AddErrorFragment(prefix, ".cidr must be a network prefix with host bits set to zero");
    return std::nullopt;
  }
  if (!UsableInternalNetworkPrefix(*cidr)) {
    result.AddErrorFragment(prefix, ".cidr must be a usable internal network prefix");
    return std::nullopt;
  }
  // Asks for one more than will be named, so a surplus shows without collecting every overlap. The
  // search must come before the Insert below, or the network would find itself.
  std::vector<std::string> others =
      state.internal_prefixes.Overlapping(*cidr, detail::kOverlapsNamed + 1);
  for (size_t k = 0; k < others.size() && k < detail::kOverlapsNamed; ++k) {
    result.AddErrorMessage(base::Sprintf("%s.cidr overlaps with network %q", prefix, others[k]));
  }
  if (others.size() > detail::kOverlapsNamed) {
    detail::AddOverlapsNotListed(base::Sprintf("%s.cidr", prefix), "networks", result);
  }
  // Later overlap errors quote the id, so a network without one is not stored. An overlapping cidr
  // is still stored and returned, so networks after it are compared with it too.
  if (!network.id.empty()) {
    state.internal_prefixes.Insert(network.id, *cidr);
  }
  return *cidr;
}

void ValidateAddressInCIDR(std::string_view prefix, const netaddr::Prefix& address,
                           const netaddr::Prefix& cidr, Result& result) {
  if (!cidr.Contains(address.Addr())) {
    result.AddErrorMessage(
        base::Sprintf("%s.interface.address must be inside %s.cidr", prefix, prefix));
  }
  if (IPv4NetworkBoundary(address.Addr(), cidr)) {
    result.AddErrorFragment(prefix,
                            ".interface.address must not be the network or broadcast address");
  }
  if (address.Bits() != cidr.Bits()) {
    result.AddErrorMessage(
        base::Sprintf("%s.interface.address prefix length must match %s.cidr", prefix, prefix));
  }
}

}  // namespace

void ValidateNetworkInterface(std::string_view prefix, const config::NetworkConfig& network,
                              const IdSet& profile_policy_ids, NetworkPassState& state,
                              Result& result) {
  ValidateNetworkID(prefix, network.id, state, result);
  ValidateNetworkProfile(prefix, network, profile_policy_ids, result);
  if (network.interface.name.empty()) {
    result.AddErrorFragment(prefix, ".interface.name is required");
  } else {
    detail::CheckField(prefix, ".interface.name", ValidateInterfaceName(network.interface.name),
                       result);
  }
  ValidateNetworkVLAN(prefix, network, state, result);
}

// ValidateStaticAddress must precede ValidateGateway and the cidr comparison, which read its
// result. The last check runs only for a static, non-WAN network whose address parsed and whose
// cidr was accepted.
void ValidateNetworkAddressing(std::string_view prefix, const config::Config& normalized,
                               const config::NetworkConfig& network, NetworkPassState& state,
                               Result& result) {
  const config::InterfaceConfig& itf = network.interface;
  ValidateRole(prefix, itf.role, state, result);
  RecordAssignment(network, state, result);
  ValidateModeAndSizes(prefix, itf, result);
  ValidatePPPoE(prefix, itf, result);
  std::optional<netaddr::Prefix> address =
      ValidateStaticAddress(prefix, normalized, network, result);
  ValidateGateway(prefix, itf, address, result);
  std::optional<netaddr::Prefix> cidr = ValidateCIDR(prefix, network, state, result);
  if (cidr && address) {
    ValidateAddressInCIDR(prefix, *address, *cidr, result);
  }
}

// A configuration without networks gets both errors. Calling this before the walk has ended would
// miss the roles still to be counted.
void ValidateNetworkCounts(const NetworkPassState& state, Result& result) {
  if (state.wan_networks == 0) {
    result.AddErrorMessage("at least one WAN network is required");
  }
  if (state.lan_networks == 0) {
    result.AddErrorMessage("at least one LAN network is required");
  }
}

}  // namespace corvane::validate

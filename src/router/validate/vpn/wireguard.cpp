/*
 * Walks the WireGuard interfaces in list order, adding a message to the result for what breaks a
 * rule, and supplies the text checks for keys, endpoints and addresses.
 * ValidateWireGuardInterfaces creates one state for the call and hands it from interface to
 * interface, so a clash is reported at the later entry and names the earlier one. CheckInterface
 * runs the steps for one interface in a fixed order, which is also the order of the messages.
 * Addresses must come before peers, because CheckAddresses fills the scope's prefixes that are
 * then handed to CheckWireGuardPeers. A failed step does not stop the steps after it.
 */
#include "router/validate/vpn/wireguard.h"

#include <expected>
#include <vector>

#include "base/format.h"
#include "base/netaddr/hostport.h"
#include "base/text.h"
#include "router/validate/addresses.h"
#include "router/validate/detail/checks.h"
#include "router/validate/detail/overlap_limit.h"
#include "router/validate/names.h"
#include "router/validate/vpn/detail/wireguard_state.h"

namespace corvane::validate {
namespace {

// The standard alphabet only: '-' and '_' of the URL-safe variant are refused. '=' is left out
// because the key check tests the padding on its own.
bool Base64Char(char c) { return base::IsAsciiAlnum(c) || c == '+' || c == '/'; }

// Records the id when it passes; the messages name the id, which is not a secret.
void CheckInterfaceID(const detail::WireGuardInterfaceScope& scope, const IdSet& network_ids,
                      const IdMap<std::string>& interface_assignments,
                      detail::WireGuardState& state, Result& result) {
  const std::string& id = scope.id;
  if (id.empty()) {
    result.AddErrorFragment(scope.path, ".id is required");
    return;
  }
  if (!result.Check(scope.path + ".id", ValidateID(id))) return;
  // The chain gives at most one message, and the insertion comes last so that only an id that
  // passes the other tests is taken. Two interfaces that both use the id of a network are both
  // reported against the network, and neither as a duplicate.
  if (ReservedSelectorID(id)) {
    result.AddErrorMessage(
        base::Sprintf("%s.id %q is reserved for selector wildcard use", scope.path, id));
  } else if (network_ids.contains(id)) {
    result.AddErrorMessage(
        base::Sprintf("%s.id must not duplicate configured network id %q", scope.path, id));
  } else if (auto owner = interface_assignments.find(id); owner != interface_assignments.end()) {
    result.AddErrorMessage(base::Sprintf(
        "%s.id must not duplicate router network interface name %q used by network %q", scope.path,
        id, owner->second));
  } else if (!state.interface_ids.insert(id).second) {
    result.AddErrorMessage(base::Sprintf("duplicate WireGuard interface id %q", id));
  }
}

void CheckInterfaceName(const detail::WireGuardInterfaceScope& scope,
                        const IdMap<std::string>& interface_assignments,
                        detail::WireGuardState& state, Result& result) {
  const std::string& name = scope.wg.name;
  if (name.empty()) {
    result.AddErrorFragment(scope.path, ".name is required");
    return;
  }
  if (!result.Check(scope.path + ".name", ValidateInterfaceName(name))) return;
  // A name is recorded only when it clashes with neither an earlier tunnel nor a network. Two
  // tunnels named like a network's interface are therefore both reported against that network.
  if (auto earlier = state.names.find(name); earlier != state.names.end()) {
    result.AddErrorMessage(
        base::Sprintf("%s.name duplicates WireGuard interface %q", scope.path, earlier->second));
  } else if (auto owner = interface_assignments.find(name); owner != interface_assignments.end()) {
    result.AddErrorMessage(
        base::Sprintf("%s.name duplicates router network interface used by network %q", scope.path,
                      owner->second));
  } else {
    // The id is stored even when its own check failed, since this function uses it only to name
    // the earlier interface in a later message.
    state.names.emplace(name, scope.id);
  }
}

void CheckEnabledInterface(const detail::WireGuardInterfaceScope& scope,
                           detail::WireGuardState& state, Result& result) {
  const config::WireGuardInterface& wg = scope.wg;
  if (wg.private_key.empty()) {
    result.AddErrorFragment(scope.path, ".private_key is required when enabled");
  } else {
    result.Check(scope.path + ".private_key", ValidateWireGuardKey(wg.private_key));
  }
  // The range is tested before the port is claimed, so two enabled interfaces with port 0 each get
  // the range message and no duplicate message.
  if (wg.listen_port >= 1 && wg.listen_port <= 65535) {
    // emplace keeps an existing entry. With port 51820 on three enabled interfaces, the second and
    // the third are both reported against the first.
    auto [owner, added] = state.listen_ports.emplace(wg.listen_port, scope.id);
    if (!added) {
      result.AddErrorMessage(base::Sprintf("%s.listen_port duplicates WireGuard interface %q",
                                           scope.path, owner->second));
    }
  } else {
    result.AddErrorFragment(scope.path, ".listen_port must be between 1 and 65535 when enabled");
  }
  if (wg.addresses.empty()) {
    result.AddErrorFragment(scope.path, ".addresses is required when enabled");
  }
}

// The overlaps with networks are found through `state.local_networks`, which holds the
// same prefixes as the lookup's internal prefixes.
void CheckAddresses(detail::WireGuardInterfaceScope& scope, detail::WireGuardState& state,
                    Result& result) {
  const std::string list = scope.path + ".addresses";
  for (size_t j = 0; j < scope.wg.addresses.size(); ++j) {
    const std::string path = IndexPath(list, j);
    auto prefix = netaddr::ParsePrefix(scope.wg.addresses[j]);
    // Without a prefix there is nothing to compare, so the entry stays out of both the scope and
    // the overlap index, and the walk goes on with the next address.
    if (!prefix.has_value()) {
      result.AddErrorFragment(path, " must be a valid CIDR prefix");
      continue;
    }
    const netaddr::Addr& addr = prefix->Addr();
    // This test and the two after it only add messages. An unusable address is still recorded and
    // compared below, so one entry can give several messages.
    if (addr.IsUnspecified() || addr.IsMulticast()) {
      result.AddErrorFragment(path, " must be a usable interface address");
    }
    if (addr.IsLoopback()) result.AddErrorFragment(path, " must not be a loopback address");
    if (IPv4NetworkBoundary(addr, *prefix)) {
      result.AddErrorFragment(path, " must not be the network or broadcast address");
    }
    scope.prefixes.push_back(*prefix);
    const netaddr::Prefix masked = prefix->Masked();
    detail::ReportOverlaps(
        state.local_networks, masked, path, "networks",
        [&](const std::string& id) {
          return base::Sprintf("%s overlaps with network %q", path, id);
        },
        result);
    // The query must run before the insertion below, or the address would overlap with itself.
    // Earlier addresses of the same interface are already in the index, so two overlapping
    // addresses on one interface are reported too.
    detail::ReportOverlaps(
        state.tunnel_owners, masked, path, "WireGuard interface addresses",
        [&](const std::string& owner) {
          return base::Sprintf("%s overlaps with WireGuard interface %q", path, owner);
        },
        result);
    // An interface without an id could not be named in a message, so its addresses are tested
    // against earlier ones but not recorded. The list position in the label tells several
    // addresses of one interface apart.
    if (!scope.id.empty()) {
      state.tunnel_owners.Insert(base::Sprintf("%s.addresses[%d]", scope.id, j), masked);
    }
  }
}

void CheckInterface(size_t index, const config::WireGuardInterface& wg, const IdSet& network_ids,
                    const IdMap<std::string>& interface_assignments,
                    const IdSet& profile_policy_ids, detail::WireGuardState& state,
                    Result& result) {
  // Built anew for each interface, so the peer ids and keys collected in it start empty. It holds
  // a reference to the interface and must not outlive it.
  detail::WireGuardInterfaceScope scope{.wg = wg,
                                        .path = IndexPath("vpn.wireguard.interfaces", index),
                                        .id = std::string(base::TrimSpace(wg.id)),
                                        .prefixes = {},
                                        .peer_ids = {},
                                        .public_keys = {}};
  CheckInterfaceID(scope, network_ids, interface_assignments, state, result);
  CheckInterfaceName(scope, interface_assignments, state, result);
  result.Check(scope.path + ".mode", OneOf(wg.mode, {"remote_access", "site_to_site"}));
  // An empty profile is allowed. Check returns whether the text passed, so a malformed profile
  // gets its format message and is not also reported as unknown.
  if (!wg.profile.empty() && result.Check(scope.path + ".profile", ValidateID(wg.profile)) &&
      !profile_policy_ids.contains(wg.profile)) {
    result.AddErrorFragment(scope.path,
                            ".profile must reference a built-in or configured firewall profile "
                            "policy");
  }
  if (wg.enabled) CheckEnabledInterface(scope, state, result);
  if (!wg.endpoint.empty()) result.Check(scope.path + ".endpoint", ValidateEndpoint(wg.endpoint));
  if (wg.mtu < 0 || wg.mtu > 9000) {
    result.AddErrorFragment(scope.path, ".mtu must be between 0 and 9000");
  }
  CheckAddresses(scope, state, result);
  detail::CheckWireGuardPeers(scope, network_ids, state, result);
}

}  // namespace

void ValidateWireGuardInterfaces(const IdSet& network_ids,
                                 const IdMap<std::string>& interface_assignments,
                                 const IdSet& profile_policy_ids,
                                 const IdMap<netaddr::Prefix>& internal_prefixes,
                                 const config::Config& normalized, Result& result) {
  detail::WireGuardState state;
  const auto& interfaces = normalized.vpn.wireguard.interfaces;
  // The network prefixes are needed only while an interface is checked, so a document without
  // tunnels skips building the index.
  if (!interfaces.empty()) {
    for (const auto& [network_id, prefix] : internal_prefixes) {
      state.local_networks.Insert(network_id, prefix);
    }
  }
  for (size_t i = 0; i < interfaces.size(); ++i) {
    CheckInterface(i, interfaces[i], network_ids, interface_assignments, profile_policy_ids, state,
                   result);
  }
}

base::Status ValidateWireGuardKey(std::string_view key) {
  // 32 bytes are 43 significant characters and one '=' of padding.
  constexpr const char* kError = "must be a base64-encoded 32-byte WireGuard key";
  // The size is tested first, so back() is not called on an empty text and the 43 characters below
  // are all that precede the padding.
  if (key.size() != 44 || key.back() != '=') return detail::Fail(kError);
  // A 31-byte value also encodes to 44 characters ending in '=', but with two of them. The first
  // falls within these 43 and is refused here.
  for (char c : key.substr(0, 43)) {
    if (!Base64Char(c)) return detail::Fail(kError);
  }
  return {};
}

base::Status ValidateEndpoint(std::string_view endpoint) {
  auto split = netaddr::SplitHostPort(endpoint);
  if (!split.has_value()) return detail::Fail("must use host:port format");
  if (split->host.empty()) return detail::Fail("host is required");
  // Digits only: the text is written into the tunnel configuration as it stands.
  int port = 0;
  // The limit is tested before each further digit, so a long run of digits cannot overflow: the
  // value never exceeds 65535 * 10 + 9. A sign or a space is refused as a non-digit.
  for (char c : split->port) {
    if (!base::IsAsciiDigit(c) || port > 65535)
      return detail::Fail("port must be between 1 and 65535");
    port = port * 10 + (c - '0');
  }
  // Catches what the loop lets through: an empty port and "0", which leave the value at 0, and
  // 65536, which passes the limit only with its last digit.
  if (port < 1 || port > 65535) return detail::Fail("port must be between 1 and 65535");
  // An IP address is accepted as it is; other text is judged as a hostname, and that check's own
  // message is returned.
  if (netaddr::ParseAddr(split->host).has_value()) return {};
  return ValidateHostname(split->host);
}

base::Status ValidateAddressOrInterfacePrefix(std::string_view text) {
  if (text.empty()) return detail::Fail("is required");
  if (netaddr::ParseAddr(text).has_value() || netaddr::ParsePrefix(text).has_value()) return {};
  return detail::Fail("must be an IP address or CIDR prefix");
}

netaddr::Addr ParseAddressOrInterfacePrefixAddress(std::string_view text) {
  if (auto addr = netaddr::ParseAddr(text); addr.has_value()) return *addr;
  if (auto prefix = netaddr::ParsePrefix(text); prefix.has_value()) return prefix->Addr();
  return {};
}

}  // namespace corvane::validate

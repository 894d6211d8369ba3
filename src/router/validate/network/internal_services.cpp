/*
 * Validates which internal networks the mDNS reflector and the NTP server may serve, and which
 * upstreams NTP may follow. Both entry points deal with a disabled section first, then count
 * usable networks: through CheckSelectors when selectors are configured, otherwise by walking all
 * networks. That count decides a closing error for the whole section, so a refused selector can
 * lead to two messages. ResolveInternalSelector reduces each selector to a network id, which makes
 * an id and an interface name comparable. The lookup maps have to describe the same config that is
 * passed in.
 */
#include "router/validate/network/internal_services.h"

#include <functional>
#include <vector>

#include "base/netaddr/ip.h"
#include "base/text.h"
#include "router/validate/addresses.h"
#include "router/validate/names.h"

namespace corvane::validate {
namespace {

// The match is exact and case-sensitive, so "LAN" and an empty role are not internal.
bool InternalRole(std::string_view role) { return role == "lan" || role == "opt"; }

// Walks a selector list; `accept` has the last word on each entry that names a new internal
// network (NTP asks for a bindable one) and the number of accepted entries is returned.
int CheckSelectors(const std::vector<std::string>& selectors, std::string_view list_path,
                   std::string_view duplicate_fragment, const IdMap<std::string>& roles,
                   const IdMap<std::string>& interface_owners,
                   const std::function<bool(const std::string&, const std::string&)>& accept,
                   Result& result) {
  int accepted = 0;
  // Holds network ids rather than selector texts, so "lan" and "eth1" collide when eth1 belongs to
  // lan.
  IdSet seen;
  for (size_t i = 0; i < selectors.size(); ++i) {
    const std::string path = IndexPath(list_path, i);
    auto target = ResolveInternalSelector(selectors[i], roles, interface_owners);
    if (!target.has_value()) {
      result.AddErrorFragment(path,
                              " must reference a configured LAN/OPT network id or interface name");
    } else if (target->role == "wan") {
      result.AddErrorFragment(path, " must not reference a WAN network or interface");
    } else if (!InternalRole(target->role)) {
      // Also reached with the empty role that ResolveInternalSelector returns for an owner whose
      // id has no entry in `roles`.
      result.AddErrorFragment(path, " must reference a LAN/OPT network id or interface name");
    } else if (!seen.insert(target->network_id).second) {
      // The insert happens before `accept` is asked, so a network that `accept` refused still
      // turns its second mention into a duplicate. Networks refused for their role never enter the
      // set.
      result.AddErrorFragment(path, duplicate_fragment);
    } else if (accept(path, target->network_id)) {
      ++accepted;
    }
  }
  return accepted;
}

void CheckUpstreams(const std::vector<std::string>& configured, Result& result) {
  // Blank entries are dropped before numbering, so the index in a message counts the remaining
  // ones: for {"", "bad_host"} the path ends in [0].
  std::vector<std::string> upstreams = NonEmptyStrings(configured);
  if (upstreams.empty()) upstreams.emplace_back(kDefaultNTPUpstream);
  // Keyed by the canonical text, so two spellings of one IPv6 address, or a host name in two
  // letter cases, count as duplicates.
  IdSet seen;
  for (size_t i = 0; i < upstreams.size(); ++i) {
    const std::string path = IndexPath("services.ntp.upstream_servers", i);
    auto canonical = ValidateNTPUpstream(upstreams[i]);
    if (!canonical.has_value()) {
      result.AddError(path, canonical.error());
    } else if (!seen.insert(*canonical).second) {
      result.AddErrorFragment(path, " duplicates another NTP upstream");
    }
  }
}

// The pointer refers into `normalized.networks` and is valid only as long as that vector is
// unchanged. With repeated ids the first network wins.
const config::NetworkConfig* FirstNetwork(const config::Config& normalized, std::string_view id) {
  for (const auto& network : normalized.networks) {
    if (network.id == id) return &network;
  }
  return nullptr;
}

}  // namespace

std::optional<InternalSelectorTarget> ResolveInternalSelector(
    std::string_view selector, const IdMap<std::string>& roles,
    const IdMap<std::string>& interface_owners) {
  selector = base::TrimSpace(selector);
  if (selector.empty()) return std::nullopt;
  // Ids are tried before interface names, so a text that is both one network's id and another's
  // interface name selects the network with that id.
  if (auto role = roles.find(selector); role != roles.end()) {
    return InternalSelectorTarget{role->second, std::string(selector)};
  }
  auto owner = interface_owners.find(selector);
  if (owner == interface_owners.end()) return std::nullopt;
  // The owner may have no entry in `roles`. The target is still returned, with an empty role, and
  // CheckSelectors then refuses it by role instead of calling it unknown.
  auto role = roles.find(owner->second);
  return InternalSelectorTarget{role == roles.end() ? std::string() : role->second, owner->second};
}

void ValidateMDNS(const IdMap<std::string>& roles, const IdMap<std::string>& interface_owners,
                  const config::Config& normalized, Result& result) {
  const config::MDNSConfig& mdns = normalized.dns.mdns;
  if (!mdns.enabled) {
    // The raw list is tested, so even a single blank selector counts as a leftover setting.
    if (mdns.reflector || !mdns.interfaces.empty()) {
      result.AddWarningMessage("dns.mdns fields are ignored unless dns.mdns.enabled is true");
    }
    return;
  }
  if (!mdns.reflector) {
    // There is no return here: selectors are still checked while the reflector is off, and only
    // the minimum count below is skipped.
    result.AddWarningMessage("dns.mdns.enabled is true but reflector is disabled");
  }
  int count = 0;
  // Configured selectors replace the default set. If all of them are refused the count stays 0,
  // however many internal networks exist.
  if (!mdns.interfaces.empty()) {
    count = CheckSelectors(
        mdns.interfaces, "dns.mdns.interfaces", " duplicates another mDNS interface selector",
        roles, interface_owners, [](const std::string&, const std::string&) { return true; },
        result);
  } else {
    for (const auto& network : normalized.networks) {
      if (!network.interface.name.empty() && InternalRole(network.interface.role)) ++count;
    }
  }
  // Duplicates do not raise the count: {"lan", "eth1"} naming one network gives 1, so this error
  // follows the duplicate error.
  if (mdns.reflector && count < 2) {
    result.AddErrorMessage("dns.mdns.reflector requires at least two trusted LAN/OPT interfaces");
  }
}

void ValidateNTP(const IdMap<std::string>& roles, const IdMap<std::string>& interface_owners,
                 const config::Config& normalized, Result& result) {
  const config::NTPConfig& ntp = normalized.services.ntp;
  if (!ntp.enabled) {
    if (!ntp.upstream_servers.empty() || !ntp.interfaces.empty()) {
      result.AddWarningMessage(
          "services.ntp fields are ignored unless services.ntp.enabled is true");
    }
    return;
  }
  CheckUpstreams(ntp.upstream_servers, result);
  int bindable = 0;
  if (!ntp.interfaces.empty()) {
    // CheckSelectors adds no message when `accept` returns false, so this lambda has to report the
    // refusal itself.
    auto bindable_network = [&](const std::string& path, const std::string& network_id) {
      const config::NetworkConfig* network = FirstNetwork(normalized, network_id);
      if (network != nullptr && NTPNetworkBindable(*network)) return true;
      result.AddErrorFragment(
          path, " must reference a LAN/OPT network with a static IPv4 interface address");
      return false;
    };
    bindable = CheckSelectors(ntp.interfaces, "services.ntp.interfaces",
                              " duplicates another NTP interface selector", roles, interface_owners,
                              bindable_network, result);
  } else {
    for (const auto& network : normalized.networks) {
      if (NTPNetworkBindable(network)) ++bindable;
    }
  }
  // With selectors, only accepted ones count; a bindable network that was not selected does not
  // prevent this error.
  if (bindable == 0) {
    result.AddErrorMessage("services.ntp.enabled requires at least one bindable LAN/OPT network");
  }
}

std::expected<std::string, base::Error> ValidateNTPUpstream(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::unexpected(base::Error("is required"));
  // Runs before parsing so that these forms get the specific message. A lone ':' has to pass
  // because IPv6 addresses contain it; "time.example:123" is therefore refused later, by
  // ValidateHostname.
  if (text.find("://") != std::string_view::npos ||
      text.find_first_of("/#@") != std::string_view::npos) {
    return std::unexpected(base::Error(
        "must be an IP address or hostname without a scheme, path, port, or credentials"));
  }
  if (auto addr = netaddr::ParseAddr(text); addr.has_value()) {
    if (!UsableUpstreamAddress(*addr)) {
      return std::unexpected(base::Error("must be a usable upstream NTP server address"));
    }
    return addr->String();
  }
  if (auto status = ValidateHostname(text); !status.has_value()) {
    return std::unexpected(status.error());
  }
  // Host names compare without regard to case, so lower-casing lets CheckUpstreams find duplicates
  // by plain text comparison.
  return base::AsciiLower(text);
}

bool NTPNetworkBindable(const config::NetworkConfig& network) {
  if (!InternalRole(network.interface.role) || network.interface.name.empty()) return false;
  auto prefix = netaddr::ParsePrefix(network.interface.address);
  return prefix.has_value() && prefix->Addr().Is4();
}

}  // namespace corvane::validate

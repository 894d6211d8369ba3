/*
 * Appends a message to the shared Result for each broken rule in the VRRP groups, config-sync
 * settings and flow exporters of a config. Checking goes on after a failure, so one element can
 * yield several messages, and their order follows the order of the calls. The entry points build
 * an indexed path such as ha.vrrp[0] for each element and pass it to helpers, which add the field
 * name. References to networks and interfaces are resolved through maps that the caller must build
 * first. State kept between elements is limited to the ids already seen and, for VRRP, the
 * selector and vrid pairs already used.
 */
#include "router/validate/features/features_ha.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/format.h"
#include "router/validate/addresses.h"
#include "router/validate/features/detail/feature_checks.h"
#include "router/validate/features/features.h"
#include "router/validate/names.h"

namespace corvane::validate {
namespace {

using detail::InRange;

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Has no leading space because it goes to AddError, which joins path and text itself. Texts for
// AddErrorFragment are glued straight to the path and so begin with a space or a dot.
constexpr std::string_view kReferenceText =
    "must reference a configured network id or interface name";

// keepalived reads the password as one bare word of at most eight bytes.
bool AcceptableVRRPAuthentication(std::string_view secret) {
  // Counts bytes, not characters, so accented letters in UTF-8 use up the limit faster. An empty
  // secret would pass here; CheckVRRPTiming returns before calling this for one.
  if (secret.size() > 8) return false;
  return std::none_of(secret.begin(), secret.end(), [](char c) {
    // Without the cast, a signed char of 0x80 or above would be negative, compare below 32 and
    // wrongly refuse UTF-8 text.
    auto byte = static_cast<unsigned char>(c);
    return byte < 32 || byte == 127 || c == ' ' || c == '#' || c == '{' || c == '}';
  });
}

// keepalived reads '"' as a quote and a word that begins with '!' as a comment.
bool QuotesOrComments(std::string_view secret) {
  // The quote is refused at any position but '!' only at the front, so "a!b" passes and "!abc"
  // does not.
  return secret.starts_with('!') || secret.find('"') != std::string_view::npos;
}

// Entries that do not parse count as not IPv6; CheckVirtualIPs reports those on its own.
bool HasIPv6VirtualIP(const config::VRRPGroup& group) {
  return std::ranges::any_of(group.virtual_ips, [](const std::string& vip) {
    auto addr = netaddr::ParseAddr(vip);
    return addr && !addr->Is4();
  });
}

// Only the demand for at least one address depends on the group being enabled. Addresses that are
// present are checked in disabled groups too.
void CheckVirtualIPs(const std::string& path, const config::VRRPGroup& group,
                     const IdMap<netaddr::Prefix>& internal_prefixes, Result& result) {
  if (group.enabled && group.virtual_ips.empty()) {
    result.AddErrorFragment(path, ".virtual_ips requires at least one address when enabled");
  }
  // The end iterator stands for "no prefix to compare with". It results when the group is selected
  // by interface, when its network has no internal prefix, and when network_id is unknown, which
  // CheckVRRPGroup reports instead.
  auto prefix =
      group.network_id.empty() ? internal_prefixes.end() : internal_prefixes.find(group.network_id);
  for (size_t k = 0; k < group.virtual_ips.size(); ++k) {
    const std::string ip_path = IndexPath(path + ".virtual_ips", k);
    auto addr = netaddr::ParseAddr(group.virtual_ips[k]);
    if (!addr.has_value()) {
      result.AddErrorFragment(ip_path, " must be a valid IP address");
      // The later checks dereference addr, which is empty here.
      continue;
    }
    if (!UsableUnicastAddress(*addr)) {
      result.AddErrorFragment(ip_path, " must be a usable virtual IP address");
    }
    if (!addr->Zone().empty()) result.AddErrorFragment(ip_path, " must not have a zone");
    if (prefix != internal_prefixes.end() && !prefix->second.Contains(*addr)) {
      result.AddErrorFragment(ip_path, " must be inside the selected network");
    }
  }
}

// Exactly one of network_id and interface must be set. When both are, each is still looked up, so
// a bad reference is reported next to the conflict.
void CheckVRRPGroup(const std::string& path, const config::VRRPGroup& group,
                    const IdMap<std::string>& network_roles,
                    const IdMap<std::string>& interface_owners, Result& result) {
  const bool has_network = !group.network_id.empty();
  const bool has_interface = !group.interface.empty();
  if (!has_network && !has_interface) {
    result.AddErrorFragment(path, " must set network_id or interface");
  }
  if (has_network && has_interface) {
    result.AddErrorFragment(path, " must not set both network_id and interface");
  }
  if (has_network && !network_roles.contains(group.network_id)) {
    result.AddErrorFragment(path, ".network_id must reference a configured network id");
  }
  // The interface field also takes the id of a network that has an interface name, so "lan2" is as
  // good as "eth2".
  if (has_interface && !IsNetworkOrInterfaceReference(group.interface, interface_owners)) {
    result.AddError(path + ".interface", kReferenceText);
  }
  // Zero is refused here, unlike for priority, where it counts as unset.
  if (!InRange(group.vrid, 1, 255))
    result.AddErrorFragment(path, ".vrid must be between 1 and 255");
  if (group.priority != 0 && !InRange(group.priority, 1, 254)) {
    result.AddErrorFragment(path, ".priority must be between 1 and 254");
  }
}

// Checks the advertisement interval first, then the password and the ways it limits the interval
// and the addresses.
void CheckVRRPTiming(const std::string& path, const config::VRRPGroup& group, Result& result) {
  const int64_t interval = group.advert_interval_ms;
  // Keeps a bad interval from being reported twice: 1005 with a password fails the multiple-of-10
  // rule, and the whole-seconds rule is then skipped.
  bool interval_ok = true;
  // Zero means unset and passes both branches, since 0 % 10 is 0.
  if (interval != 0 && !InRange(interval, 100, 10000)) {
    result.AddErrorFragment(path, ".advert_interval_ms must be between 100 and 10000");
    interval_ok = false;
  } else if (interval % 10 != 0) {
    // keepalived counts sub-second intervals in centiseconds.
    result.AddErrorFragment(path, ".advert_interval_ms must be a multiple of 10");
    interval_ok = false;
  }
  // Everything below applies only to groups with a password; 250 ms is fine without one.
  if (group.authentication.empty()) return;
  if (!AcceptableVRRPAuthentication(group.authentication)) {
    result.AddErrorFragment(path,
                            ".authentication must be 1 to 8 printable non-whitespace characters");
  } else if (QuotesOrComments(group.authentication)) {
    result.AddErrorFragment(path, ".authentication must not contain '\"' or begin with '!'");
  }
  // Only VRRP version 2 carries a password, and it has neither IPv6 nor sub-second intervals.
  if (interval_ok && interval % 1000 != 0) {
    result.AddErrorFragment(path, ".authentication requires whole seconds in advert_interval_ms");
  }
  // Asked once per group, so several IPv6 addresses give one message.
  if (HasIPv6VirtualIP(group)) {
    result.AddErrorFragment(path, ".authentication is not supported with IPv6 virtual_ips");
  }
}

void CheckConfigSyncPeers(const std::vector<config::ConfigSyncPeer>& peers, Result& result) {
  IdSet seen;
  for (size_t j = 0; j < peers.size(); ++j) {
    const config::ConfigSyncPeer& peer = peers[j];
    const std::string path = IndexPath("ha.config_sync.peers", j);
    // Missing, malformed and repeated ids are reported here; `seen` has to outlive the loop body
    // for repeats to be found.
    detail::CheckElementID(path, peer.id, ".id duplicates another config-sync peer", seen, result);
    if (peer.enabled && peer.endpoint.empty()) {
      result.AddErrorFragment(path, ".endpoint is required when enabled");
    }
    // The form of an endpoint is checked for disabled peers too, so a draft cannot hold a
    // malformed one.
    if (!peer.endpoint.empty()) result.Check(path + ".endpoint", ValidateHTTPSURL(peer.endpoint));
    // Any one of the three is enough, and only its presence is tested.
    if (peer.enabled && peer.fingerprint.empty() && peer.public_key.empty() &&
        peer.shared_secret.empty()) {
      result.AddErrorFragment(path,
                              " requires fingerprint, public_key, or shared_secret when enabled");
    }
  }
}

void CheckExporterSources(const std::string& path, const config::FlowExporterConfig& exporter,
                          const IdMap<std::string>& network_roles,
                          const IdMap<std::string>& interface_owners, Result& result) {
  const bool has_interface = !exporter.source_interface.empty();
  const bool has_network = !exporter.source_network.empty();
  // source_interface may hold an interface name or a network id, while source_network below takes
  // a network id only.
  if (has_interface &&
      !IsNetworkOrInterfaceReference(exporter.source_interface, interface_owners)) {
    result.AddError(path + ".source_interface", kReferenceText);
  }
  if (has_network && !network_roles.contains(exporter.source_network)) {
    result.AddErrorFragment(path, ".source_network must reference a configured network id");
  }
  if (has_interface && has_network) {
    result.AddErrorFragment(path, " must not set both source_interface and source_network");
  }
  if (exporter.enabled && exporter.interfaces.empty()) {
    result.AddErrorFragment(path,
                            ".interfaces requires at least one capture interface when enabled");
  }
  for (size_t k = 0; k < exporter.interfaces.size(); ++k) {
    const std::string& name = exporter.interfaces[k];
    const std::string entry_path = IndexPath(path + ".interfaces", k);
    // Handled apart so that a blank entry is called missing rather than a bad reference.
    if (name.empty()) {
      result.AddError(entry_path, "is required");
    } else if (!IsNetworkOrInterfaceReference(name, interface_owners)) {
      result.AddError(entry_path, kReferenceText);
    }
  }
}

void CheckExporter(const std::string& path, const config::FlowExporterConfig& exporter,
                   const IdMap<std::string>& network_roles,
                   const IdMap<std::string>& interface_owners, Result& result) {
  // Runs for disabled exporters as well, and an empty protocol is an error. "sflow" is in the list
  // so that a disabled draft may name it.
  result.Check(path + ".protocol",
               OneOf(exporter.protocol, {"netflow_v5", "netflow_v9", "ipfix", "sflow"}));
  if (exporter.enabled && exporter.protocol == "sflow") {
    result.AddErrorFragment(
        path, ".protocol sflow requires a dedicated sFlow exporter adapter before live apply");
  }
  if (exporter.enabled && exporter.collector.empty()) {
    result.AddErrorFragment(path, ".collector is required when enabled");
  }
  // Skipping an empty collector avoids a second message after the one above, and lets a disabled
  // exporter leave it out.
  if (!exporter.collector.empty()) {
    result.Check(path + ".collector", ValidateHostPort(exporter.collector));
  }
  CheckExporterSources(path, exporter, network_roles, interface_owners, result);
  // Zero counts as unset; negative values are refused.
  if (exporter.sampling_rate != 0 && !InRange(exporter.sampling_rate, 1, 1000000)) {
    result.AddErrorFragment(path, ".sampling_rate must be between 1 and 1000000");
  }
  // Both bounds are inclusive: "1s" and "24h" pass, "500ms" and "25h" do not.
  ValidateOptionalDuration(path + ".active_timeout", exporter.active_timeout, seconds(1), hours(24),
                           result);
  ValidateOptionalDuration(path + ".inactive_timeout", exporter.inactive_timeout, seconds(1),
                           hours(24), result);
}

}  // namespace

bool IsNetworkOrInterfaceReference(std::string_view text,
                                   const IdMap<std::string>& interface_owners) {
  // Keys are interface names and are found by lookup; network ids are the values and need the scan
  // below.
  if (interface_owners.contains(text)) return true;
  return std::any_of(interface_owners.begin(), interface_owners.end(),
                     [&](const auto& entry) { return entry.second == text; });
}

void ValidateHA(const IdMap<std::string>& network_roles, const IdMap<std::string>& interface_owners,
                const IdMap<netaddr::Prefix>& internal_prefixes, const config::Config& normalized,
                Result& result) {
  IdSet seen;
  // "selector|vrid" -> the id of the first group that used it.
  IdMap<std::string> selector_vrids;
  const auto& groups = normalized.ha.vrrp;
  for (size_t i = 0; i < groups.size(); ++i) {
    const config::VRRPGroup& group = groups[i];
    const std::string path = IndexPath("ha.vrrp", i);
    detail::CheckElementID(path, group.id, ".id duplicates another VRRP group", seen, result);
    CheckVRRPGroup(path, group, network_roles, interface_owners, result);
    // network_id wins when both are set, so such a group is compared by its network.
    const std::string& selector = group.network_id.empty() ? group.interface : group.network_id;
    // Groups without a selector or with a vrid of zero or less have been reported already and
    // would only add misleading duplicates.
    if (!selector.empty() && group.vrid > 0) {
      // emplace leaves an existing entry alone, so with three groups on "lan|51" the second and
      // the third both name the first. The key is the text as written: "eth1|51" and "lan|51"
      // differ even if eth1 belongs to lan.
      auto [it, inserted] =
          selector_vrids.emplace(base::Sprintf("%s|%d", selector, group.vrid), group.id);
      if (!inserted) {
        result.AddErrorMessage(base::Sprintf(
            "%s.vrid duplicates VRRP group %q on the same interface/network", path, it->second));
      }
    }
    CheckVirtualIPs(path, group, internal_prefixes, result);
    CheckVRRPTiming(path, group, result);
  }
  ValidateConfigSync(normalized.ha.config_sync, result);
}

void ValidateConfigSync(const config::ConfigSyncConfig& sync, Result& result) {
  // There is no return here, so the remaining settings of the draft are still checked.
  if (sync.enabled) {
    result.AddErrorMessage(
        "ha.config_sync.enabled requires the signed config-sync adapter before live apply; keep "
        "config sync disabled as a validated draft");
  }
  if (!sync.node_id.empty()) result.Check("ha.config_sync.node_id", ValidateID(sync.node_id));
  if (!sync.role.empty()) {
    result.Check("ha.config_sync.role", OneOf(sync.role, {"primary", "secondary", "observer"}));
  }
  ValidateOptionalDuration("ha.config_sync.sync_interval", sync.sync_interval, minutes(1),
                           hours(24), result);
  // A warning, not an error, and given whether or not sync is enabled.
  if (sync.include_secrets) {
    result.AddWarningMessage(
        "ha.config_sync.include_secrets should stay false unless peer trust and sealed transport "
        "are proven");
  }
  CheckConfigSyncPeers(sync.peers, result);
}

void ValidateTelemetry(const IdMap<std::string>& network_roles,
                       const IdMap<std::string>& interface_owners, const config::Config& normalized,
                       Result& result) {
  // Ids need to be unique among flow exporters only; VRRP groups and peers keep sets of their own.
  IdSet seen;
  const auto& exporters = normalized.telemetry.flow.exporters;
  for (size_t i = 0; i < exporters.size(); ++i) {
    const std::string path = IndexPath("telemetry.flow.exporters", i);
    detail::CheckElementID(path, exporters[i].id, ".id duplicates another flow exporter", seen,
                           result);
    CheckExporter(path, exporters[i], network_roles, interface_owners, result);
  }
}

}  // namespace corvane::validate

// The preparation's two materialisations: DNS device policies resolved through the device
// identities, and dynamic firewall aliases resolved from host names, device MACs and
// identities and address tables. Both write their values, statuses and times into the
// configuration they are given and never fail: every problem becomes a status, an error
// text and a warning. They read the store, the readers, the resolver and the clock, and
// take no lock.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "config/config.h"
#include "router/service/config/configuration.h"
#include "router/service/config/firewall_objects.h"
#include "router/service/config/prepare.h"
#include "router/service/core/core.h"
#include "router/service/devices/device_table.h"
#include "router/service/devices/identity.h"
#include "router/service/devices/records.h"
#include "router/service/dns/resolver.h"
#include "router/service/ids/identifiers.h"
#include "router/service/ids/membership.h"
#include "router/service/observability/observation.h"
#include "router/store/config_store.h"
#include "router/store/records.h"

namespace corvane::service {
namespace {

using AddressMap = std::map<std::string, std::vector<std::string>>;

std::string TimeText(base::Time t) { return base::FormatRFC3339(t.UTC()); }

std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += "; ";
    out += text;
  }
  // Kept normal: Normalize trims the stored error text.
  return std::string(base::TrimSpace(out));
}

// `from` is taken by value so that its strings can be moved out; a caller that is done with its
// list moves it in.
void Append(std::vector<std::string>& to, std::vector<std::string> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

using detail::DeviceTable;

// Lets an earlier source win: a later one fills a gap but never replaces what is there. The
// overload for times below keeps the same rule.
void FillEmpty(std::string& field, const std::string& value) {
  if (field.empty()) field = value;
}

void FillEmpty(std::optional<base::Time>& field, std::optional<base::Time> value) {
  if (!field) field = value;
}

// The IP and MAC evidence of `view` on the network `network_id` (every network when
// empty; evidence without a network counts for every one), stale evidence left out.
std::pair<std::vector<std::string>, std::vector<std::string>> DNSDevicePolicySignals(
    std::string_view network_id, base::Time now, const DeviceIdentityView& view) {
  // Only the policy's side is trimmed, so " lan " matches evidence on "lan", while a network of
  // white space alone counts as empty and lets evidence from every network through.
  const std::string_view network = base::TrimSpace(network_id);
  std::vector<std::string> ips;
  std::vector<std::string> macs;
  for (const DeviceIdentityEvidence& evidence : view.evidence) {
    if (EvidenceIsStale(now, evidence)) continue;
    if (!network.empty() && !evidence.network_id.empty() && evidence.network_id != network) {
      continue;
    }
    // Values are gathered as they were recorded, repeats included; ResolvePolicy brings them into
    // canonical form. Evidence of any other type is passed over.
    if (evidence.type == "mac") macs.push_back(evidence.value);
    if (evidence.type == "ipv4" || evidence.type == "ipv6") ips.push_back(evidence.value);
  }
  return {std::move(ips), std::move(macs)};
}

// Why a configured identity may not steer a policy, the first reason that applies.
std::string_view BlockedReason(const DeviceIdentityView& view) {
  // Called only for a view that is not policy eligible. The order matters: a conflict is named
  // even when the identity is also unconfirmed, and the addresses are looked at only once the
  // three flags give no reason.
  if (view.conflicted) return "device identity has conflicting evidence";
  if (!view.confirmed) return "device identity is not confirmed";
  if (!view.configured_policy_eligible) {
    return "device identity is not configured as policy eligible";
  }
  if (!view.current_ips.empty()) return "device identity is not policy eligible";
  return "device identity has no current policy address";
}

// One policy's outcome; its warning, if any.
std::optional<std::string> ResolvePolicy(config::DNSDevicePolicy& policy,
                                         const DeviceIdentityResolution& resolution,
                                         base::Time now, const std::string& t) {
  // Set ahead of every exit, so a policy that is blocked or not found still shows when it was last
  // tried.
  policy.last_resolve_attempt_at = t;
  // Writes status and error and returns the warning built from the same error, so the stored text
  // and the warning cannot differ. It leaves the resolved lists alone, which is what lets a
  // partial outcome keep the half that was found.
  auto fail = [&policy](std::string_view status, std::string error,
                        std::string_view tmpl) -> std::string {
    policy.resolve_status = status;
    policy.resolve_error = std::move(error);
    return base::Sprintf(tmpl, policy.id, policy.resolve_error);
  };
  // The map gives an index into `views`, not a view. A device_id the configuration does not define
  // ends here, whatever devices were seen.
  auto found = resolution.configured_views.find(std::string(base::TrimSpace(policy.device_id)));
  if (found == resolution.configured_views.end()) {
    return fail("unresolved", "device identity not found", "DNS device policy %q is unresolved: %s");
  }
  const DeviceIdentityView& view = resolution.views[found->second];
  // Checked before any evidence is copied, so a blocked policy keeps the empty lists that
  // ClearResolution left and never carries addresses of an unconfirmed or conflicted device.
  if (!view.policy_eligible) {
    return fail("blocked", std::string(BlockedReason(view)), "DNS device policy %q is blocked: %s");
  }
  auto [ips, macs] = DNSDevicePolicySignals(policy.network_id, now, view);
  policy.resolved_ips = CanonicalAddressValues(ips);
  policy.resolved_macs = CanonicalMACValues(macs);
  const std::string& network = policy.network_id;
  if (policy.resolved_ips.empty() && policy.resolved_macs.empty()) {
    return fail("unresolved", "no current policy-eligible IP or MAC on network " + network,
                "DNS device policy %q is unresolved: %s");
  }
  // Set before the two partial exits, since one usable half counts as a resolution. A blocked or
  // unresolved policy returns earlier and keeps the time empty.
  policy.last_resolved_at = t;
  if (policy.resolved_ips.empty()) {
    return fail("partial",
                "no current policy-eligible IP on network " + network +
                    "; DHCP tagging can apply but firewall enforcement will fail closed",
                "DNS device policy %q resolved partially: %s");
  }
  if (policy.resolved_macs.empty()) {
    return fail("partial",
                "no current policy-eligible MAC on network " + network +
                    "; firewall enforcement can apply but DHCP options will not be advertised",
                "DNS device policy %q resolved partially: %s");
  }
  policy.resolve_status = "resolved";
  return std::nullopt;
}

// What one host name resolves to: its usable addresses as host prefixes and its TTL.
struct FQDNAnswer {
  CanonicalPrefixList prefixes;
  // Zero means that no TTL is known, and the alias loop then leaves it out of its minimum.
  std::chrono::nanoseconds ttl{0};
};

// Cleans the name, asks the resolver and keeps the usable addresses. A success holds at least one
// prefix; a name with nothing but unusable answers is an error, so its TTL is lost with it and
// cannot shorten the alias's.
std::expected<FQDNAnswer, base::Error> ResolveFirewallAliasFQDN(const base::Context& ctx,
                                                                DNSHostResolver* resolver,
                                                                std::string_view entry) {
  // White space goes first, then the dots at both ends: " .CDN.lab.test. " is looked up as
  // "cdn.lab.test", and "..." leaves nothing and fails as an empty name.
  std::string_view name = base::TrimSpace(entry);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return std::unexpected(base::Error("empty FQDN"));
  if (resolver == nullptr) return std::unexpected(base::Error("DNS resolver is not configured"));
  const std::string host = base::ToLower(name);
  FQDNAnswer answer;
  std::vector<netaddr::Addr> addrs;
  // Reporting TTLs is an optional ability of a resolver, found out at run time. One without it
  // still resolves names, with the TTL left at zero.
  if (auto* with_ttl = dynamic_cast<DNSHostTTLResolver*>(resolver)) {
    auto looked = with_ttl->LookupIPAddrWithTTL(ctx, host);
    if (!looked) return std::unexpected(looked.error());
    addrs = std::move(looked->addrs);
    answer.ttl = looked->ttl;
  } else {
    auto looked = resolver->LookupIPAddr(ctx, host);
    if (!looked) return std::unexpected(looked.error());
    addrs = std::move(*looked);
  }
  for (const netaddr::Addr& addr : addrs) {
    if (!addr.IsValid() || !addr.IsGlobalUnicast()) continue;
    // A zone has no place in a prefix, so it is dropped. BitLen then makes a host prefix of either
    // family: /32 for IPv4, /128 for IPv6.
    const netaddr::Addr plain = addr.WithZone("");
    answer.prefixes.Add(CanonicalPrefix::Of(netaddr::PrefixFrom(plain, plain.BitLen())));
  }
  if (answer.prefixes.empty()) return std::unexpected(base::Error("no usable unicast addresses"));
  return answer;
}

// Every static lease's and stored sighting's address by canonical MAC, sightings of every
// age; a store that cannot be read leaves the static leases alone, with a warning.
std::pair<AddressMap, std::vector<std::string>> FirewallAliasDeviceIPs(const base::Context& ctx,
                                                                       store::ConfigStore& store,
                                                                       const config::Config& c) {
  // Keyed by the normalized MAC, so "AA-BB-CC-00-11-22" in a lease and "aa:bb:cc:00:11:22" in a
  // sighting share one list. An entry whose MAC does not parse is skipped without a warning.
  AddressMap by_mac;
  for (const config::NetworkConfig& network : c.networks) {
    for (const config::StaticLease& lease : network.dhcp.static_leases) {
      if (auto mac = NormalizeFirewallAliasMAC(lease.mac)) by_mac[*mac].push_back(lease.ip);
    }
  }
  auto sightings = store.ListDeviceObservations(ctx);
  if (!sightings) {
    return {CanonicalDeviceAddressMap(by_mac),
            {"firewall device aliases could not read persisted device observations: " +
             sightings.error().Text()}};
  }
  for (const store::DeviceObservation& seen : *sightings) {
    if (auto mac = NormalizeFirewallAliasMAC(seen.mac)) by_mac[*mac].push_back(seen.ip);
  }
  return {CanonicalDeviceAddressMap(by_mac), {}};
}

// The addresses of `texts` (canonical already) as prefixes, added to `into`.
void AddCanonical(CanonicalPrefixList& into, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    if (auto prefix = CanonicalAddressPrefixValue(text)) into.Add(*prefix);
  }
}

}  // namespace

// Merges four sources into one table by device ID: static leases, stored sightings, DHCP leases,
// then neighbors. The order decides which value survives, because leases and neighbors overwrite
// address and network while sightings only fill gaps. A source that cannot be read adds a warning
// and the others still count. Both materialisations use the result as input for
// ResolveDeviceIdentities.
std::pair<std::vector<Device>, std::vector<std::string>>
Configuration::FirewallAliasIdentityDevices(const base::Context& ctx, base::Time now,
                                            const config::Config& c) {
  DeviceTable table;
  std::vector<std::string> warnings;
  for (const config::NetworkConfig& network : c.networks) {
    if (!IsDeviceInventoryNetwork(network)) continue;
    for (const config::StaticLease& lease : network.dhcp.static_leases) {
      table.FindOr(DeviceID(lease.mac, lease.ip), [&] {
        Device d;
        d.mac = base::ToLower(lease.mac);
        d.ip = lease.ip;
        d.hostname = lease.hostname;
        d.network_id = network.id;
        d.static_lease = lease;
        return d;
      });
    }
  }
  if (auto sightings = store_.ListDeviceObservations(ctx); !sightings) {
    warnings.push_back("firewall device identity aliases could not read persisted device "
                       "observations: " +
                       sightings.error().Text());
  } else {
    for (const store::DeviceObservation& seen : *sightings) {
      // The network is worked out from the address under the configuration being prepared, not
      // taken from the record. A sighting that fits none of its networks is dropped.
      std::string network = NetworkIDForIP(seen.ip, c);
      if (network.empty()) continue;
      Device& d = table.FindOr(DeviceID(seen.mac, seen.ip), [&] {
        Device fresh;
        fresh.mac = seen.mac;
        fresh.ip = seen.ip;
        fresh.network_id = network;
        fresh.source = seen.source;
        return fresh;
      });
      // An existing entry gains only a missing name and missing times here; its address, network
      // and source stay. A sighting never marks a device active, since it tells of the past.
      FillEmpty(d.hostname, seen.hostname);
      FillEmpty(d.first_seen, TimePtr(seen.first_seen));
      FillEmpty(d.last_seen, TimePtr(seen.last_seen));
    }
  }
  // The leases as the devices area lists them: the lease reader's report, read once.
  Observation observed(deps_, ctx);
  if (const auto& report = observed.Leases(); !report) {
    warnings.push_back("firewall device identity aliases could not read DHCP leases: " +
                       report.error().Text());
  } else {
    for (const leases::Lease& lease : report->leases) {
      std::string network = NetworkIDForIP(lease.ip, c);
      if (network.empty()) continue;
      Device& d = table.FindOr(DeviceID(lease.mac, lease.ip), [] { return Device{}; });
      d.mac = base::ToLower(lease.mac);
      d.ip = lease.ip;
      // A lease without a name must not wipe the one a static lease or sighting brought, so this
      // field is guarded while those around it are overwritten.
      if (!lease.hostname.empty()) d.hostname = lease.hostname;
      d.network_id = std::move(network);
      d.source = "dhcp";
      d.active = lease.active;
      d.lease = lease;
      // Only an active lease is proof of presence now. It moves last_seen up to `now` but keeps a
      // first_seen from an older sighting; an expired lease leaves both times alone.
      if (lease.active) {
        FillEmpty(d.first_seen, TimePtr(now));
        d.last_seen = TimePtr(now);
      }
    }
  }
  if (auto neighbors = core_.ListNeighbors(ctx); !neighbors) {
    warnings.push_back("firewall device identity aliases could not read neighbors: " +
                       neighbors.error().Text());
  } else {
    for (const neighbors::Neighbor& entry : *neighbors) {
      std::string network = DeviceInventoryNetworkIDForNeighbor(c, entry);
      if (network.empty()) continue;
      // `active` is given at creation only. For a known device, an inactive neighbor entry
      // therefore does not undo the state an active lease has set, while an active one raises it
      // below.
      Device& d = table.FindOr(DeviceID(entry.mac, entry.ip), [&] {
        Device fresh;
        fresh.active = entry.active;
        return fresh;
      });
      d.mac = base::ToLower(entry.mac);
      d.ip = entry.ip;
      d.network_id = std::move(network);
      // Only an empty source is filled, so a device with a DHCP lease stays "dhcp" even when it is
      // also seen as a neighbor.
      FillEmpty(d.source, entry.source);
      if (entry.active) {
        d.active = true;
        FillEmpty(d.first_seen, TimePtr(now));
        d.last_seen = TimePtr(now);
      }
      d.neighbor = entry;
    }
  }
  return {table.Take(), std::move(warnings)};
}

// Takes the configuration by value and hands it back with the policies filled in. Old results are
// cleared from every policy first, disabled ones included, so nothing from an earlier preparation
// survives. Firewall aliases differ: they may keep stale values.
ConfigPreparation Configuration::MaterializeDNSDevicePolicies(const base::Context& ctx,
                                                              config::Config cfg) {
  for (config::DNSDevicePolicy& policy : cfg.dns.device_policies) ClearResolution(policy);
  if (cfg.dns.device_policies.empty()) return {std::move(cfg), {}};
  // One reading of the clock serves both the staleness checks and the stored times, so all
  // policies of a run are judged and stamped alike.
  const base::Time now = now_().UTC();
  const std::string t = TimeText(now);
  auto [devices, warnings] = FirewallAliasIdentityDevices(ctx, now, cfg);
  const DeviceIdentityResolution resolution = ResolveDeviceIdentities(devices, now, cfg);
  for (config::DNSDevicePolicy& policy : cfg.dns.device_policies) {
    if (!policy.enabled) continue;
    if (auto warning = ResolvePolicy(policy, resolution, now, t)) {
      warnings.push_back(std::move(*warning));
    }
  }
  return {std::move(cfg), std::move(warnings)};
}

// Sorts out the aliases that need no work, builds the lookups they share, then resolves each
// dynamic alias from all its sources. A failing source is noted in `problems` and the next one is
// tried. What was collected decides between resolved, partial, stale and unresolved.
ConfigPreparation Configuration::MaterializeFirewallDynamicAliases(const base::Context& ctx,
                                                                   config::Config cfg) {
  bool any = false;
  for (config::AddressAlias& alias : cfg.firewall.aliases.addresses) {
    if (IsDynamicAddressAlias(alias)) {
      any = true;
    } else {
      // Only aliases without dynamic sources are cleared here. A dynamic one must keep its old
      // values, because they are the fallback when every source fails this time.
      ClearResolution(alias);
    }
  }
  if (!any) return {std::move(cfg), {}};

  // Built once for every alias of this preparation.
  auto [by_mac, warnings] = FirewallAliasDeviceIPs(ctx, store_, cfg);
  AddressMap by_identity;
  // Without configured devices no identity can match, so the leases, neighbors and identities are
  // not read at all. An alias that names a device_id then finds an empty map and reports a
  // problem.
  if (!cfg.devices.empty()) {
    const base::Time now = now_().UTC();
    auto [devices, identity_warnings] = FirewallAliasIdentityDevices(ctx, now, cfg);
    Append(warnings, std::move(identity_warnings));
    const DeviceIdentityResolution resolution = ResolveDeviceIdentities(devices, now, cfg);
    for (const auto& [id, ips] : resolution.current_ips) {
      by_identity.emplace(id, CanonicalAddressValues(ips));
    }
  }
  // Read after the device data is gathered and shared by all aliases, so every alias of one
  // preparation carries the same time however long its lookups take.
  const std::string t = TimeText(now_());
  const RemoteFeedGuard guard = core_.FeedGuard(cfg);

  for (config::AddressAlias& alias : cfg.firewall.aliases.addresses) {
    if (!IsDynamicAddressAlias(alias)) continue;
    alias.last_resolve_attempt_at = t;
    CanonicalPrefixList collected;
    std::vector<std::string> problems;
    std::optional<std::chrono::nanoseconds> min_ttl;
    for (const std::string& entry : alias.fqdns) {
      auto answer = ResolveFirewallAliasFQDN(ctx, deps_.host_resolver, entry);
      if (!answer) {
        problems.push_back(base::Sprintf("%s: %v", entry, answer.error()));
        continue;
      }
      collected.Append(std::move(answer->prefixes));
      // The shortest TTL among the names wins: 300 s and 90 s give 90 s. A zero is skipped,
      // otherwise one resolver answer without a TTL would hide the real ones. Devices and tables
      // bring no TTL.
      if (answer->ttl.count() > 0 && (!min_ttl || answer->ttl < *min_ttl)) min_ttl = answer->ttl;
    }
    for (const std::string& entry : alias.device_macs) {
      std::optional<std::string> mac = NormalizeFirewallAliasMAC(entry);
      if (!mac) {
        problems.push_back(base::Sprintf("%s: invalid MAC address", entry));
        continue;
      }
      auto found = by_mac.find(*mac);
      // A known MAC can still have an empty list, because its addresses were made canonical and
      // unusable ones dropped. Both cases are the same problem to the alias.
      if (found == by_mac.end() || found->second.empty()) {
        problems.push_back(base::Sprintf("%s: no observed or static device address", *mac));
        continue;
      }
      AddCanonical(collected, found->second);
    }
    for (const std::string& entry : alias.device_ids) {
      const std::string id(base::TrimSpace(entry));
      auto found = by_identity.find(id);
      if (found == by_identity.end() || found->second.empty()) {
        problems.push_back(base::Sprintf("%s: no policy-eligible device identity address", id));
        continue;
      }
      AddCanonical(collected, found->second);
    }
    for (size_t i = 0; i < alias.url_tables.size(); ++i) {
      const config::AddressAliasURLTable& table = alias.url_tables[i];
      // A table counts as a whole or not at all: one invalid line loses all its values, while the
      // values of the other sources stay and the alias becomes partial.
      auto read = ReadFirewallAliasPrefixSource(ctx, table.url, table.path, guard);
      if (!read) {
        // Tables are numbered from 1 in the order of the alias, so the first is "url table 1". Geo
        // tables below are named by country instead, with " de " shown as "DE".
        problems.push_back(
            base::Sprintf("url table %d: %v", static_cast<int64_t>(i + 1), read.error()));
        continue;
      }
      collected.Append(std::move(*read));
    }
    for (const config::AddressAliasGeoTable& table : alias.geo_tables) {
      auto read = ReadFirewallAliasPrefixSource(ctx, table.url, table.path, guard);
      if (!read) {
        problems.push_back(base::Sprintf("geo %s: %v", base::ToUpper(base::TrimSpace(table.country)),
                                         read.error()));
        continue;
      }
      collected.Append(std::move(*read));
    }

    // Sorts and drops repeats across all sources together, so an address that both a host name and
    // a table bring is stored once. The list is consumed and must not be used afterwards.
    std::vector<std::string> values = std::move(collected).Texts();
    // A TTL below half a second rounds to 0, the same number that is stored when no TTL is known.
    const int64_t ttl = min_ttl ? RoundedTTLSeconds(*min_ttl) : 0;
    const std::string error = Joined(problems);
    // Any value found now replaces the old set whole; nothing is merged. If an alias held the
    // addresses of two names and one lookup fails, only the other's remain and the status is
    // partial.
    if (!values.empty()) {
      alias.resolved_values = std::move(values);
      alias.resolved_ttl_seconds = ttl;
      alias.resolve_error = error;
      alias.last_resolved_at = t;
      if (problems.empty()) {
        alias.resolve_status = "resolved";
      } else {
        alias.resolve_status = "partial";
        warnings.push_back(
            base::Sprintf("firewall address alias %q resolved partially: %s", alias.id, error));
      }
      continue;
    }
    // Nothing now: the values of the last preparation that found some stay, with their TTL
    // and their resolve time.
    alias.resolve_error = error;
    // These are the values that came in with the configuration. Since last_resolved_at is left as
    // it was, an attempt time later than it shows how old they are.
    if (!alias.resolved_values.empty()) {
      alias.resolve_status = "stale";
      warnings.push_back(base::Sprintf("firewall address alias %q kept stale resolved values: %s",
                                       alias.id, error));
    } else {
      // With no values left, a TTL carried in by the given configuration would describe nothing,
      // so it is reset.
      alias.resolved_ttl_seconds = 0;
      alias.resolve_status = "unresolved";
      warnings.push_back(base::Sprintf(
          "firewall address alias %q has no resolved dynamic addresses: %s", alias.id, error));
    }
  }
  return {std::move(cfg), std::move(warnings)};
}

}  // namespace corvane::service

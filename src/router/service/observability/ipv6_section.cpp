// The IPv6 section and its runtime member.
#include "router/service/observability/ipv6_section.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/netaddr/ip.h"
#include "base/text.h"
#include "config/config.h"
#include "config/normalize.h"
#include "dhcpdns/ipv6pd/runtime_checker.h"
#include "router/service/audit/summaries.h"
#include "router/service/detail/common.h"
#include "router/service/network/views.h"

namespace corvane::service {
namespace {

// A routable IPv6 address: global unicast, unique local addresses included; an IPv4-mapped
// one by the IPv4 rules; IPv4 never.
bool UsableObservedIPv6(const netaddr::Addr& addr) {
  // Is6 also holds for IPv4-mapped addresses, so this turns away plain IPv4 only and the mapped
  // form is judged next.
  if (!addr.Is6()) return false;
  if (addr.Is4In6()) return addr.Unmap().IsGlobalUnicast();
  return addr.IsGlobalUnicast();
}

// Returns the addresses as trimmed text, with any prefix length kept, including text that would
// not parse. The sort is by characters, not by address value, and makes the report independent of
// the order the host listed them in.
std::vector<std::string> ObservedInterfaceAddresses(const InterfaceView& view) {
  std::vector<std::string> out;
  if (!view.observed) return out;
  for (const interfaces::Address& a : view.observed->addresses) {
    const std::string_view text = base::TrimSpace(a.address);
    if (!text.empty()) out.emplace_back(text);
  }
  std::ranges::sort(out);
  return out;
}

bool InterfaceHasRoutableIPv6(const InterfaceView& view) {
  if (!view.observed) return false;
  for (const interfaces::Address& a : view.observed->addresses) {
    const std::string_view text = base::TrimSpace(a.address);
    if (text.empty()) continue;
    std::optional<netaddr::Addr> addr;
    // Both forms are accepted, "2001:db8::1/64" and "2001:db8::1". Text that is neither leaves
    // addr empty and is passed over, so one bad entry does not hide a good one after it.
    if (auto prefix = netaddr::ParsePrefix(text)) {
      addr = prefix->Addr();
    } else if (auto plain = netaddr::ParseAddr(text)) {
      addr = *plain;
    }
    if (addr && UsableObservedIPv6(*addr)) return true;
  }
  return false;
}

// The interface name of the first WAN network that the wanted name selects (any WAN network
// when it is empty), flagged true when that name is non-empty; the wanted name itself,
// flagged false, when none does.
std::pair<std::string, bool> ResolveIPv6WANInterfaceName(const config::Config& cfg) {
  const std::string_view wanted = base::TrimSpace(cfg.ipv6.wan_interface);
  for (const config::NetworkConfig& n : cfg.networks) {
    if (n.interface.role != "wan") continue;
    // The setting may hold either a network id or an interface name. The role test above comes
    // first, so naming a LAN network selects nothing.
    if (!wanted.empty() && n.id != wanted && n.interface.name != wanted) continue;
    // The first match ends the search even if its interface has no name; the result is then an
    // empty name flagged false, which the caller reports as no WAN interface selected.
    return {n.interface.name, !n.interface.name.empty()};
  }
  return {std::string(wanted), false};
}

// Overwrites whatever status stood before. The checks that set "warning" first test for "ok", and
// that is what keeps a degraded section from being raised again.
void Degrade(metrics::IPv6Metrics& out, std::string reason) {
  out.status = "degraded";
  out.reasons.push_back(std::move(reason));
}

// Judges one enabled prefix by walking from its network to the interface name to the observed
// interface. The first broken link returns at once, so a prefix carries at most one reason, and
// the fields not reached keep their defaults.
metrics::IPv6LANMetric LANPrefix(
    const config::IPv6LANPrefixConfig& p,
    const std::unordered_map<std::string, const config::NetworkConfig*>& networks,
    const std::unordered_map<std::string, const InterfaceView*>& views) {
  metrics::IPv6LANMetric m;
  m.network_id = p.network_id;
  m.prefix_id = p.prefix_id;
  m.status = "ok";
  m.router_advertisements = p.router_advertisements;
  m.slaac = p.slaac;
  m.dhcpv6 = p.dhcpv6;
  const auto network = networks.find(p.network_id);
  if (network == networks.end()) {
    m.status = "degraded";
    m.reasons.emplace_back("configured prefix references a missing network");
    return m;
  }
  m.interface = network->second->interface.name;
  if (m.interface.empty()) {
    m.status = "degraded";
    m.reasons.emplace_back("network has no interface name");
    return m;
  }
  const auto view = views.find(m.interface);
  // A view can exist for an interface the host lacks, so being listed is not enough: it must also
  // be present and carry an observation, which the calls below read.
  if (view == views.end() || !view->second->present || !view->second->observed) {
    m.status = "degraded";
    m.reasons.emplace_back("interface is not present");
    return m;
  }
  m.addresses = ObservedInterfaceAddresses(*view->second);
  m.observed_global_ipv6 = InterfaceHasRoutableIPv6(*view->second);
  if (!m.observed_global_ipv6) {
    // The interface exists but has no usable address, which is milder than a broken reference,
    // hence "warning" here and "degraded" above.
    m.status = "warning";
    m.reasons.emplace_back("no observed routable IPv6 address on the delegated interface");
  }
  return m;
}

void CheckLANPrefixes(const config::Config& cfg, const std::vector<InterfaceView>& views,
                      metrics::IPv6Metrics& out) {
  // Both maps hold pointers into the caller's views and configuration, which must outlive this
  // call. If a name or id repeats, the last entry wins.
  std::unordered_map<std::string, const InterfaceView*> by_name;
  for (const InterfaceView& v : views) by_name[v.name] = &v;
  std::unordered_map<std::string, const config::NetworkConfig*> by_id;
  for (const config::NetworkConfig& n : cfg.networks) by_id[n.id] = &n;
  for (const config::IPv6LANPrefixConfig& p : cfg.ipv6.lan_prefixes) {
    // Disabled prefixes are skipped before any counting and get no LAN entry; they show only in
    // configured_prefixes.
    if (!p.enabled) continue;
    ++out.enabled_prefixes;
    if (p.router_advertisements) ++out.router_advertisements;
    metrics::IPv6LANMetric m = LANPrefix(p, by_id, by_name);
    if (m.observed_global_ipv6) ++out.observed_prefixes;
    // Counts each prefix that is not "ok", so one with an unknown network or absent interface is
    // missing just as one without a routable address is.
    if (m.status != "ok") ++out.missing_prefixes;
    out.lan.push_back(std::move(m));
  }
}

}  // namespace

metrics::IPv6PDRuntime BuildIPv6RuntimeMetrics(bool enabled, std::string_view mode,
                                               const std::optional<ipv6pd::RuntimeStatus>& runtime) {
  metrics::IPv6PDRuntime out;
  if (!enabled) {
    out.process_status = "disabled";
    return out;
  }
  // An exact, case-sensitive comparison: "Linux" is treated like dry-run.
  if (mode != detail::kLinuxMode) {
    out.process_status = "unavailable";
    out.message = "dry-run mode does not supervise DHCPv6-PD";
    return out;
  }
  if (!runtime) {
    out.process_status = "unavailable";
    out.message = "DHCPv6-PD runtime status is not available";
    return out;
  }
  const ipv6pd::HookStatus& hook = runtime->hook;
  out.pid = runtime->process.pid;
  out.running = runtime->process.running;
  out.managed = runtime->process.managed;
  out.message = runtime->process.message;
  out.hook_present = hook.present;
  out.hook_updated_at = hook.updated_at;
  out.hook_reason = hook.reason;
  out.hook_interface = hook.interface;
  out.delegated_prefixes = hook.delegated_prefixes;
  out.old_delegated_prefixes = hook.old_delegated_prefixes;
  out.dns_servers = hook.dns_servers;
  out.search_domains = hook.search_domains;
  // Both flags are needed: a running client that is not managed here is still "degraded".
  out.process_status = out.running && out.managed ? "ok" : "degraded";
  // An absent hook is tested first, since its prefix list says nothing yet. The two branches
  // exclude each other, so there is at most one warning.
  if (!hook.present) {
    std::string message = NormalizeMutationReason(hook.message);
    out.warnings.push_back(message.empty() ? "DHCPv6-PD status hook has not reported yet"
                                           : std::move(message));
  } else if (hook.delegated_prefixes.empty()) {
    out.warnings.emplace_back("DHCPv6-PD hook has not observed a delegated prefix yet");
  }
  // Warnings lower "ok" only; a degraded process keeps its status and still lists them.
  if (!out.warnings.empty() && out.process_status == "ok") out.process_status = "warning";
  return out;
}

metrics::IPv6Metrics BuildIPv6Metrics(const config::Config& raw,
                                      const std::vector<InterfaceView>& views,
                                      const std::optional<ipv6pd::RuntimeStatus>& runtime,
                                      std::string_view mode) {
  return BuildIPv6MetricsOfNormal(config::Normalize(raw), views, runtime, mode);
}

metrics::IPv6Metrics BuildIPv6MetricsOfNormal(const config::Config& cfg,
                                              const std::vector<InterfaceView>& views,
                                              const std::optional<ipv6pd::RuntimeStatus>& runtime,
                                              std::string_view mode) {
  metrics::IPv6Metrics out;
  out.enabled = cfg.ipv6.enabled;
  out.mode = cfg.ipv6.mode;
  out.status = "disabled";
  // Filled before the early return so that a disabled section carries a "disabled" runtime,
  // whatever status the caller passed.
  out.runtime = BuildIPv6RuntimeMetrics(false, mode, runtime);
  if (!cfg.ipv6.enabled) return out;
  out.status = "ok";
  out.runtime = BuildIPv6RuntimeMetrics(true, mode, runtime);
  auto [wan, is_wan] = ResolveIPv6WANInterfaceName(cfg);
  out.wan_interface = std::move(wan);
  out.prefix_length = cfg.ipv6.prefix_delegation.prefix_length;
  // Counts disabled prefixes as well, so it can exceed enabled_prefixes.
  out.configured_prefixes = static_cast<int64_t>(cfg.ipv6.lan_prefixes.size());
  out.dns_servers = static_cast<int64_t>(cfg.ipv6.prefix_delegation.dns_servers.size());
  if (out.wan_interface.empty()) {
    Degrade(out, "no WAN interface is selected for DHCPv6 prefix delegation");
  } else if (!is_wan) {
    Degrade(out, "selected DHCPv6-PD WAN interface is not a configured WAN network");
  }
  // Must run before the tests on enabled_prefixes and missing_prefixes, which it fills.
  CheckLANPrefixes(cfg, views, out);
  if (out.enabled_prefixes == 0) {
    Degrade(out, "IPv6 is enabled without any enabled LAN/OPT prefix assignments");
  }
  // Only "degraded" and "warning" affect the section. An "unavailable" runtime, as in dry-run
  // mode, changes neither status nor reasons.
  if (out.runtime.process_status == "degraded") {
    std::string message = NormalizeMutationReason(out.runtime.message);
    Degrade(out, message.empty() ? "managed DHCPv6-PD runtime is degraded" : std::move(message));
  } else if (out.runtime.process_status == "warning" && out.status == "ok") {
    out.status = "warning";
    out.reasons.insert(out.reasons.end(), out.runtime.warnings.begin(), out.runtime.warnings.end());
  }
  // Runs last and only while the status is "ok", so after a hook warning the missing prefixes show
  // in the count and the LAN entries but add no reason. Prefixes that are themselves "degraded"
  // also lower the section no further than "warning".
  if (out.missing_prefixes > 0 && out.status == "ok") {
    out.status = "warning";
    out.reasons.emplace_back("one or more delegated prefixes are not observed on their target interface");
  }
  return out;
}

}  // namespace corvane::service

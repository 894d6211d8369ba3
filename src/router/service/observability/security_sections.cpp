/*
 * Turns configuration, alerts and firewall counters into three parts of a report, keeping no state
 * between calls. The reputation and intrusion parts count entries, and the intrusion part also
 * passes each alert through a gate. The privacy part starts from a score of 100 and takes off
 * penalties, first for settings and then for traffic. The counters must all be added up before the
 * traffic penalties, which read the totals. Findings are merged by id along the way, so each id
 * appears once, in the order it was first raised.
 */
#include "router/service/observability/security_sections.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "base/netaddr/hostport.h"
#include "config/config.h"
#include "router/service/detail/common.h"
#include "router/service/intrusion/gate.h"
#include "security/reputation/reputation.h"

namespace corvane::service {
namespace {

// What the counters of the firewall add to the WAN privacy section.
struct CounterFinding {
  std::string_view kind;
  std::string_view id;  // empty: any id
  // A pointer to member, so each table row picks the total that its packets are added to.
  uint64_t metrics::WANPrivacyMetrics::*packets;
  std::string_view finding;  // empty: none
};
// The DNS custody row has an empty id and so takes all counters of its kind. The finding named in
// a new row must also exist in kWANPrivacyFindings, where its severity and summary are looked up.
constexpr CounterFinding kCounterFindings[] = {
    {metrics::kKindWANPrivacy, metrics::kProbeCWMP, &metrics::WANPrivacyMetrics::cwmp_probe_packets,
     "cwmp_probe"},
    {metrics::kKindWANPrivacy, metrics::kProbeUPnPNATPMP,
     &metrics::WANPrivacyMetrics::upnp_probe_packets, "upnp_natpmp_probe"},
    {metrics::kKindWANPrivacy, metrics::kProbeUnsolicitedDNS,
     &metrics::WANPrivacyMetrics::dns_probe_packets, "unsolicited_dns_probe"},
    {metrics::kKindWANPrivacy, metrics::kProbeRemoteManagement,
     &metrics::WANPrivacyMetrics::remote_management_probe_packets, "remote_management_probe"},
    {metrics::kKindDNSCustody, "", &metrics::WANPrivacyMetrics::dns_policy_bypass_packets,
     "dns_policy_bypass_blocked"},
};

const metrics::WANPrivacyFindingText& FindingText(std::string_view id) {
  for (const auto& f : metrics::kWANPrivacyFindings) {
    if (f.id == id) return f;
  }
  // Every id named in this file is in the table; reaching here is a fault of this file.
  return metrics::kWANPrivacyFindings[0];
}

// Several counters can lead to one finding, and their packets and bytes are then summed. Findings
// from the configuration pass zeros.
void AddFinding(metrics::WANPrivacyMetrics& m, std::string_view id, uint64_t packets,
                uint64_t bytes) {
  for (auto& f : m.findings) {
    if (f.id == id) {
      f.packets += packets;
      f.bytes += bytes;
      return;
    }
  }
  const auto& text = FindingText(id);
  m.findings.push_back({std::string(text.id), std::string(text.severity), std::string(text.summary),
                        packets, bytes});
}

// A default-policy drop counts twice, as a generic drop and as a WAN probe. With 10 such drops and
// 3 CWMP probe packets, `wan_probe_packets` is 13, `generic_drop_packets` 10 and
// `cwmp_probe_packets` 3.
void CountCounter(metrics::WANPrivacyMetrics& m, const metrics::RuleCounter& c) {
  if (c.kind == metrics::kKindWANPrivacy) m.wan_probe_packets += c.packets;
  if (c.kind == metrics::kKindDefaultWANPolicy) {
    m.generic_drop_packets += c.packets;
    m.wan_probe_packets += c.packets;
  }
  for (const CounterFinding& f : kCounterFindings) {
    if (c.kind != f.kind || (!f.id.empty() && c.id != f.id)) continue;
    m.*f.packets += c.packets;
    // A rule that is installed but has matched nothing leaves no finding.
    if (c.packets != 0 || c.bytes != 0) AddFinding(m, f.finding, c.packets, c.bytes);
  }
}

// The limits are inclusive: 90 is still "ok" and 60 still "warning".
std::string_view PrivacyStatus(int64_t score) {
  if (score >= 90) return "ok";
  if (score >= 60) return "warning";
  return "degraded";
}

}  // namespace

metrics::SecurityMetrics BuildSecurityMetrics(const config::Config& normal) {
  const config::IPReputationConfig& rep = normal.security.ip_reputation;
  metrics::IPReputationMetrics m;
  m.enabled = rep.enabled;
  m.blocked_sources = static_cast<int64_t>(rep.blocked_sources.size());
  m.managed_blocked_sources = static_cast<int64_t>(rep.managed_blocked_sources.size());
  m.allowed_sources = static_cast<int64_t>(rep.allowed_sources.size());
  m.feeds_configured = static_cast<int64_t>(rep.feeds.size());
  // Holds views of the ids inside `normal`, which outlives the set.
  std::unordered_set<std::string_view> enabled;
  for (const auto& feed : rep.feeds) {
    if (feed.enabled) enabled.insert(feed.id);
  }
  m.feeds_enabled =
      static_cast<int64_t>(detail::CountIf(rep.feeds, [](const auto& f) { return f.enabled; }));
  for (const auto& status : rep.feed_statuses) {
    // A status left from a feed that is disabled or no longer configured is not counted.
    if (!enabled.contains(status.feed_id)) continue;
    // Other status words count as neither, so healthy and failed together can be fewer than the
    // enabled feeds.
    if (status.status == "ok") ++m.feeds_healthy;
    if (status.status == "error") ++m.feeds_failed;
  }
  const reputation::FamilyCount blocked = reputation::FamilyCounts(rep.blocked_sources);
  const reputation::FamilyCount managed = reputation::FamilyCounts(rep.managed_blocked_sources);
  const reputation::FamilyCount allowed = reputation::FamilyCounts(rep.allowed_sources);
  // The family counts take in the managed list, whereas `blocked_sources` above does not.
  m.blocked_ipv4 = blocked.ipv4 + managed.ipv4;
  m.blocked_ipv6 = blocked.ipv6 + managed.ipv6;
  m.allowed_ipv4 = allowed.ipv4;
  m.allowed_ipv6 = allowed.ipv6;
  return metrics::SecurityMetrics{m};
}

metrics::IntrusionMetrics BuildIntrusionMetrics(const IntrusionMetricsInputs& in,
                                                const config::Config& normal) {
  const config::IntrusionConfig& ids = normal.security.intrusion;
  metrics::IntrusionMetrics m;
  m.enabled = ids.enabled;
  m.engine = ids.engine;
  m.mode = ids.mode;
  m.auto_refresh = ids.auto_refresh;
  m.refresh_interval = ids.refresh_interval;
  m.response_mode = ids.response_policy.mode;
  m.minimum_severity = ids.response_policy.minimum_severity;
  m.interfaces = static_cast<int64_t>(ids.interfaces.size());
  // Tested first, so a disabled engine reads "disabled" even where an enforcer is present.
  if (!ids.enabled) {
    m.enforcement_status = "disabled";
  } else if (in.executor_mode == "linux" && in.has_enforcer &&
             ids.response_policy.mode == "block") {
    m.enforcement_status = "active";
  } else {
    m.enforcement_status = "ids_only";
  }
  m.enforcement = m.enforcement_status == "active";
  std::unordered_set<std::string_view> enabled_sources;
  for (const auto& source : ids.rule_sources) {
    // A deleted source is left out of the total too, while a disabled one still counts there but
    // adds no rule files.
    if (source.deleted) continue;
    ++m.rule_sources;
    if (!source.enabled) continue;
    ++m.enabled_sources;
    enabled_sources.insert(source.id);
    m.enabled_rule_files +=
        detail::CountIf(source.categories, [](const auto& c) { return c.enabled && !c.deleted; });
  }
  m.custom_rules = detail::CountIf(ids.custom_rules, [](const auto& r) { return r.enabled; });
  m.suppressions = detail::CountIf(ids.suppressions, [](const auto& s) { return s.enabled; });
  m.recent_alerts = static_cast<int64_t>(in.alerts.size());
  // The gate is built once for the whole list, and not at all without alerts.
  if (!in.alerts.empty()) {
    const IntrusionGate gate =
        IntrusionGate::FromNormal(in.router_addresses, in.gateway_addresses, normal);
    for (const intrusion::Alert& alert : in.alerts) {
      if (alert.severity == 1 || alert.severity == 2) ++m.high_severity;
      // Each alert lands in exactly one of the two counts, so they add up to `recent_alerts`.
      if (gate.Evaluate(in.now, alert).action == kIntrusionGateBlock) {
        ++m.blocked_alerts;
      } else {
        ++m.allowed_alerts;
      }
    }
  }
  // Uses the set filled above, so an error from a disabled or deleted source does not degrade the
  // status.
  m.source_errors = detail::CountIf(ids.rule_statuses, [&](const auto& s) {
    return s.status == "error" && enabled_sources.contains(s.source_id);
  });
  if (ids.enabled) {
    m.status = "ok";
    if (m.enabled_rule_files == 0 && m.custom_rules == 0) m.status = "warning";
    // Comes after the "warning" test because it must win: with no rules and one failed source the
    // status is "degraded".
    if (m.source_errors > 0) m.status = "degraded";
  } else {
    m.status = "disabled";
  }
  return m;
}

metrics::WANPrivacyMetrics BuildWANPrivacyMetrics(const std::vector<metrics::RuleCounter>& firewall,
                                                  const config::Config& normal,
                                                  std::string_view management_listen) {
  metrics::WANPrivacyMetrics m;
  const config::DNSPrivacyConfig& privacy = normal.dns.privacy;
  // A transport other than "dot" or "plain" sets neither flag and costs nothing.
  m.encrypted_dns = privacy.transport == "dot";
  m.plain_dns_fallback = privacy.transport == "plain";
  m.dns_leak_protection = privacy.leak_protection;
  m.dns_custody_protection = privacy.leak_protection;
  m.remote_management_exposed = RemoteManagementExposedToWAN(normal, management_listen);
  // The penalties sum to at most 90 (25, 20, 30, 10 and 5), so the score stays between 10 and 100.
  int64_t score = 100;
  if (m.plain_dns_fallback) {
    score -= 25;
    AddFinding(m, "plain_dns", 0, 0);
  }
  if (!m.dns_leak_protection) {
    score -= 20;
    AddFinding(m, "dns_custody_protection_disabled", 0, 0);
  }
  if (m.remote_management_exposed) {
    score -= 30;
    AddFinding(m, "remote_management_exposed", 0, 0);
  }
  for (const metrics::RuleCounter& c : firewall) CountCounter(m, c);
  // The penalty is flat, whatever the number of packets. Generic drops alone leave 90, still "ok".
  if (m.wan_probe_packets > 0) score -= 10;
  // Added to the penalty above: one CWMP probe packet costs 15 in all, and 85 is a "warning".
  if (m.remote_management_probe_packets > 0 || m.cwmp_probe_packets > 0 ||
      m.upnp_probe_packets > 0) {
    score -= 5;
  }
  m.score = score;
  m.status = std::string(PrivacyStatus(score));
  return m;
}

bool RemoteManagementExposedToWAN(const config::Config& normal,
                                  std::string_view management_listen) {
  const auto is_wan = [](const config::NetworkConfig& n) { return n.interface.role == "wan"; };
  // Without a WAN network there is no such side to be reached from, whatever the listen address.
  if (std::ranges::none_of(normal.networks, is_wan)) return false;
  auto split = netaddr::SplitHostPort(management_listen);
  if (!split) return false;
  // An IPv6 host is written in brackets before the port, and they must go before the address is
  // parsed.
  const std::string_view host = netaddr::TrimBrackets(split->host);
  // An empty host, as in ":8080", listens on every address.
  if (host.empty()) return true;
  auto addr = netaddr::ParseAddr(host);
  if (!addr) return true;  // a name may resolve to any address
  if (addr->IsLoopback()) return false;
  if (addr->IsUnspecified()) return true;
  return std::ranges::any_of(normal.networks, [&](const config::NetworkConfig& n) {
    if (!is_wan(n)) return false;
    auto prefix = netaddr::ParsePrefix(n.interface.address);
    return prefix && prefix->Addr() == *addr;
  });
}

}  // namespace corvane::service

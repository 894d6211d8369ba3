// Stand-ins for the shared views until they are wired here: each reads the service's
// reader as the view does for the stream.
#include "router/service/observability/event_views.h"

#include "base/file.h"
#include "base/text.h"
#include "dhcpdns/dnsmasq/query_log.h"
#include "firewall/nft/logs.h"
#include "network/routes/routes.h"
#include "observability/metrics/routing.h"
#include "router/config/config.h"
#include "router/config/dns_rules.h"
#include "router/config/normalize.h"
#include "router/service/service.h"

namespace corvane::service {
namespace {

std::string DomainNormalForm(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return base::ToLower(t);
}

bool DomainMatches(std::string_view name, std::string_view domain) {
  const std::string d = DomainNormalForm(domain);
  if (d.empty()) return false;
  if (name == d) return true;
  return name.size() > d.size() && name.ends_with(d) && name[name.size() - d.size() - 1] == '.';
}

}  // namespace

std::expected<std::vector<dnsmasq::QueryLogEntry>, base::Error> EventDNSQueries(
    Service& service, const base::Context& ctx, int64_t limit) {
  dnsmasq::QueryLogReader* reader = service.Dependencies().dns_query_logs;
  if (reader == nullptr) return std::vector<dnsmasq::QueryLogEntry>{};
  auto entries = reader->ListQueries(ctx, static_cast<int>(limit));
  if (!entries) {
    if (base::Is(entries.error(), base::kNotExist)) return std::vector<dnsmasq::QueryLogEntry>{};
    return std::unexpected(entries.error());
  }
  if (entries->empty()) return entries;
  auto cfg = service.GetConfig(ctx);
  if (!cfg) return entries;
  const config::Config normal = config::Normalize(cfg->first);
  if (!normal.dns.security.enabled && !normal.dns.shield.enabled) return entries;
  const EventDNSBlockSets sets = EventDNSBlockSetsOf(normal);
  if (sets.blocked.empty()) return entries;
  for (dnsmasq::QueryLogEntry& entry : *entries) {
    if (!EventDNSQueryBlocked(entry.name, sets)) continue;
    entry.action = "blocked";
    entry.result = "blocked";
    if (entry.answer.empty()) {
      entry.answer = normal.dns.security.sinkhole_address.empty()
                         ? "0.0.0.0"
                         : normal.dns.security.sinkhole_address;
    }
  }
  return entries;
}

std::expected<std::vector<nft::LogEntry>, base::Error> EventFirewallLogs(
    Service& service, const base::Context& ctx, int64_t limit) {
  nft::LogReader* reader = service.Dependencies().firewall_logs;
  if (reader == nullptr) return std::vector<nft::LogEntry>{};
  return reader->ListLogs(ctx, static_cast<int>(limit));
}

EventDNSBlockSets EventDNSBlockSetsOf(const config::Config& cfg) {
  return EventDNSBlockSets{.blocked = config::EffectiveDNSBlockedDomains(cfg.dns),
                           .allowed = config::UniqueSortedDomains(cfg.dns.security.allowed_domains)};
}

bool EventDNSQueryBlocked(std::string_view name, const EventDNSBlockSets& sets) {
  const std::string n = DomainNormalForm(name);
  if (n.empty()) return false;
  for (const std::string& allowed : sets.allowed) {
    if (DomainMatches(n, allowed)) return false;
  }
  for (const std::string& blocked : sets.blocked) {
    if (DomainMatches(n, blocked)) return true;
  }
  return false;
}

std::vector<metrics::GatewayMetric> EventGatewayMonitors(const std::vector<routes::Route>& /*routes*/,
                                                         const config::Config& /*cfg*/) {
  return {};
}

}  // namespace corvane::service

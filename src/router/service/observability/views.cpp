// The firewall analysis, the DNS query view and the firewall log view.

#include <utility>

#include "base/file.h"
#include "config/config.h"
#include "dhcpdns/dnsmasq/query_log.h"
#include "firewall/analyze/analyze.h"
#include "firewall/nft/logs.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/config_views.h"
#include "router/service/observability/derived_views.h"
#include "router/service/observability/dns_policy.h"
#include "router/service/observability/observability.h"
#include "router/service/observability/observation.h"

namespace corvane::service {

std::expected<analyze::Report, base::Error> Observability::FirewallAnalysis(
    const base::Context& ctx) const {
  auto views = reads_.ConfigViewsInForce(ctx);
  if (!views) return std::unexpected(views.error());
  return FirewallAnalysisOf(**views);
}

std::expected<std::vector<dnsmasq::QueryLogEntry>, base::Error> Observability::ListDNSQueries(
    const base::Context& ctx, int64_t limit) const {
  Observation observed(deps_, ctx);
  return ListDNSQueries(observed, limit);
}

std::expected<std::vector<dnsmasq::QueryLogEntry>, base::Error> Observability::ListDNSQueries(
    Observation& observed, int64_t limit) const {
  if (deps_.dns_query_logs == nullptr) return std::vector<dnsmasq::QueryLogEntry>{};
  const auto& listed = observed.DNSQueries(limit);
  if (!listed || listed->empty()) return listed;
  auto views = reads_.ConfigViewsInForce(observed.Context());
  // Without the configuration the entries are shown as logged: the view still answers.
  if (!views) return listed;
  const config::Config& cfg = (*views)->AsRead();
  // Normalising never switches a section on, so an off one is off in the normal form too.
  if (!cfg.dns.security.enabled && !cfg.dns.shield.enabled) return listed;
  return AnnotateDNSQueries(*listed, DNSQueryPolicyOf(**views));
}

std::expected<std::vector<nft::LogEntry>, base::Error> Observability::ListFirewallLogs(
    const base::Context& ctx, int64_t limit) const {
  Observation observed(deps_, ctx);
  return ListFirewallLogs(observed, limit);
}

std::expected<std::vector<nft::LogEntry>, base::Error> Observability::ListFirewallLogs(
    Observation& observed, int64_t limit) const {
  if (deps_.firewall_logs == nullptr) return std::vector<nft::LogEntry>{};
  return observed.FirewallLogs(limit);
}

}  // namespace corvane::service

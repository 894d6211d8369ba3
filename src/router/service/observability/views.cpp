// The firewall analysis, the DNS query view and the firewall log view.

#include <climits>
#include <utility>

#include "base/file.h"
#include "dhcpdns/dnsmasq/query_log.h"
#include "firewall/analyze/analyze.h"
#include "firewall/nft/logs.h"
#include "router/config/config.h"
#include "router/service/observability/dns_policy.h"
#include "router/service/service.h"

namespace corvane::service {
namespace {

// The readers map every limit outside 1..500 to 500; one beyond int keeps that meaning.
int ReaderLimit(int64_t limit) {
  return limit < INT_MIN || limit > INT_MAX ? 0 : static_cast<int>(limit);
}

}  // namespace

std::expected<analyze::Report, base::Error> Service::FirewallAnalysis(
    const base::Context& ctx) const {
  auto loaded = GetConfig(ctx);
  if (!loaded) return std::unexpected(loaded.error());
  return analyze::Config(loaded->first);
}

std::expected<std::vector<dnsmasq::QueryLogEntry>, base::Error> Service::ListDNSQueries(
    const base::Context& ctx, int64_t limit) const {
  if (deps_.dns_query_logs == nullptr) return std::vector<dnsmasq::QueryLogEntry>{};
  auto listed = ReadDNSQueries(*deps_.dns_query_logs, ctx, limit);
  if (!listed) return std::unexpected(listed.error());
  if (listed->empty()) return std::move(*listed);
  auto loaded = GetConfig(ctx);
  // Without the configuration the entries are shown as logged: the view still answers.
  if (!loaded) return std::move(*listed);
  return AnnotateDNSQueryPolicy(std::move(*listed), loaded->first);
}

std::expected<std::vector<nft::LogEntry>, base::Error> Service::ListFirewallLogs(
    const base::Context& ctx, int64_t limit) const {
  if (deps_.firewall_logs == nullptr) return std::vector<nft::LogEntry>{};
  return deps_.firewall_logs->ListLogs(ctx, ReaderLimit(limit));
}

}  // namespace corvane::service

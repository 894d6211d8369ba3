// TEMPORARY stand-ins for the report and event-stream areas, replaced when they merge.
#include <optional>
#include <string>

#include "base/format.h"
#include "dhcpdns/dnsmasq/query_log.h"
#include "firewall/analyze/analyze.h"
#include "firewall/analyze/report.h"
#include "firewall/nft/logs.h"
#include "observability/logs/event.h"
#include "observability/metrics/report.h"
#include "router/config/config.h"
#include "router/service/audit/summaries.h"
#include "router/service/observability/pending_inputs.h"
#include "router/service/service.h"
#include "router/store/config_store.h"

namespace corvane::service {

// No error gives an empty message. An error's text goes through the same normalisation as the
// audit summaries.
std::string DiagnosticErrorMessage(const std::optional<base::Error>& err) {
  return err ? NormalizeMutationReason(err->Text()) : std::string();
}

std::expected<analyze::Report, base::Error> Service::FirewallAnalysis(
    const base::Context& ctx) const {
  // The configuration is read only for its error: a failed read goes back to the caller, and a
  // successful one gives an empty report whatever it holds.
  auto cfg = GetConfig(ctx);
  if (!cfg) return std::unexpected(cfg.error());
  return analyze::Report{};
}
std::expected<std::vector<dnsmasq::QueryLogEntry>, base::Error> Service::ListDNSQueries(
    const base::Context&, int64_t) const {
  // The context and the limit are not looked at, so this cannot fail.
  return std::vector<dnsmasq::QueryLogEntry>{};
}
std::expected<std::vector<nft::LogEntry>, base::Error> Service::ListFirewallLogs(
    const base::Context&, int64_t) const {
  return std::vector<nft::LogEntry>{};
}
std::expected<metrics::Report, base::Error> Service::ObservabilityReport(
    const base::Context& ctx) const {
  auto cfg = GetConfig(ctx);
  if (!cfg) return std::unexpected(cfg.error());
  metrics::Report r;
  // The time comes from the service's own clock, so a test that sets that clock decides it. The
  // other fields keep their defaults.
  r.generated_at = now_().UTC();
  return r;
}
std::expected<std::vector<logs::Event>, base::Error> Service::ListObservabilityEvents(
    const base::Context& ctx, int64_t limit) {
  return CollectObservabilityEvents(ctx, limit);
}
std::expected<std::vector<logs::Event>, base::Error> Service::CollectObservabilityEvents(
    const base::Context& ctx, int64_t) {
  // At most 10 audit records are read, and only a failure of that read matters: the records are
  // dropped and the limit is ignored.
  auto audit = store_.ListAudit(ctx, 10);
  if (!audit) return std::unexpected(audit.error());
  return std::vector<logs::Event>{};
}

}  // namespace corvane::service

// The live export as the API serves it: the world snapshot (live and stored, else the
// newest stored one), the observability report (else a stand-in that says it is missing)
// and four labels telling how fresh both are, built into one bundle.
#include <string>
#include <utility>

#include "buildinfo/buildinfo.h"
#include "observability/metrics/report.h"
#include "router/liveexport/bundle.h"
#include "router/service/observability/observability.h"
#include "router/service/observability/observation.h"
#include "router/service/observability/views_records.h"

namespace corvane::service {
namespace {

constexpr std::string_view kReportUnavailable =
    "observability report unavailable during live export";

metrics::Report SubstituteReport(base::Time at) {
  metrics::Report r;
  r.generated_at = at;
  r.router_status = "unavailable";
  r.warnings = {std::string(kReportUnavailable)};
  return r;
}

std::string FlagText(bool value) { return value ? "true" : "false"; }

}  // namespace

std::expected<liveexport::Bundle, base::Error> Observability::LiveExport(const base::Context& ctx,
                                                                         int64_t limit,
                                                                         std::string_view stage,
                                                                         bool training_consent) {
  limit = NormalizeWorldFactsLimit(limit);
  const base::Time now = now_().UTC();
  // The snapshot's observation and the report beside it read the host once between them.
  Observation observed(deps_, ctx);
  auto chosen = ObservedOrStoredWorldSnapshot(observed);
  if (!chosen) return std::unexpected(chosen.error());

  std::string warning = chosen->warning;
  auto report = ObservabilityReport(observed);
  const bool report_available = report.has_value();
  if (!report_available) {
    report = SubstituteReport(now);
    if (warning.empty()) warning = kReportUnavailable;
  }

  liveexport::BundleInput in;
  in.router_version = buildinfo::DisplayVersion();
  in.stage = std::string(stage);
  in.created_at = now;
  in.window_end = now;
  in.world = std::move(chosen->snapshot);
  in.report = std::move(*report);
  in.limit = limit;
  in.training_consent = training_consent;
  in.labels = {{"snapshot_persisted", FlagText(chosen->persisted)},
               {"snapshot_stale", FlagText(chosen->stale)},
               {"snapshot_warning", warning},
               {"report_available", FlagText(report_available)}};
  return liveexport::Build(in);
}

}  // namespace corvane::service

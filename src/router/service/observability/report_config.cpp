// The configuration member of the report: the effective configuration, its lifecycle
// record, the snapshot count and the audit counts.

#include <utility>

#include "config/default.h"
#include "config/normalize.h"
#include "router/service/core/config_in_force.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/config_views.h"
#include "router/service/core/runtime_form.h"
#include "router/service/lifecycle/pending_live_apply.h"
#include "router/service/observability/observability.h"
#include "router/service/observability/report.h"
#include "router/service/observability/report_basis.h"
#include "router/store/config_store.h"

namespace corvane::service {
namespace {

// The fall-back's window of audit records.
constexpr int64_t kAuditFallbackRecords = 500;

std::optional<base::Time> NonZero(const std::optional<base::Time>& t) {
  if (!t || t->IsZero()) return std::nullopt;
  return t->UTC();
}

void SetRecordMetrics(metrics::ConfigMetrics& m, const store::ConfigRecord& record,
                      const config::Config& effective, base::Time now) {
  m.present = true;
  m.state = record.state;
  m.version = effective.version;
  m.updated_at = NonZero(record.updated_at);
  m.confirmed_at = NonZero(record.confirmed_at);
  m.reconciled_at = NonZero(record.reconciled_at);
  if (record.state != store::kConfigPendingConfirmation) return;
  const PendingLiveApply pending = PendingLiveApplyValueFromRecord(now, record);
  m.pending_rollback_snapshot_id = pending.rollback_snapshot_id;
  m.pending_confirm_by = NonZero(pending.confirm_by);
  m.pending_expired = pending.expired;
  m.pending_seconds_remaining = pending.seconds_remaining;
}

}  // namespace

namespace {

// The report's basis as one of the record's views.
struct KeptReportBasis {
  std::shared_ptr<const ReportBasis> basis;
};

}  // namespace

std::shared_ptr<const ReportBasis> Observability::ReportBasisOf(
    const ConfigInForce::Shared& stored) const {
  const std::shared_ptr<const ConfigViews> views = config_in_force_->ViewsOf(stored);
  return views
      ->Get<KeptReportBasis>([&] {
        std::optional<config::Config> effective;
        std::optional<std::string> listen;
        if (const std::optional<store::ConfigRecord>& record = *stored; !record) {
          // The sections read a normal document; normalising the default changes no value
          // they show.
          effective = config::Normalize(config::Default());
        } else if (!management_listen_.empty()) {
          // The store hands out its record normalised (it normalises what it decodes), and
          // the service's listen address, laid over it in force, is the one value of the
          // runtime form that differs: of the sections, only the WAN exposure reads it. Kept
          // beside the record in place rather than in a runtime copy of the whole document.
          listen = runtime_form_.RuntimeConfigOfNormal(config::Config{}).system.management_listen;
        }
        return KeptReportBasis{
            std::make_shared<const ReportBasis>(stored, std::move(effective), std::move(listen))};
      })
      .basis;
}

std::expected<ObservedConfig, base::Error> Observability::ConfigObservability(
    const base::Context& ctx, base::Time now) const {
  auto stored = reads_.LoadConfigInForce(ctx);
  if (!stored) return std::unexpected(stored.error());
  ObservedConfig out;
  out.basis = ReportBasisOf(*stored);
  const std::optional<store::ConfigRecord>& record = **stored;
  if (record) {
    out.present = true;
    SetRecordMetrics(out.metrics, *record, out.basis->Config(), now);
  }
  std::optional<base::Error> snapshot_error;
  // The count alone: listing would check every stored document.
  if (auto snapshots = store_.CountSnapshots(ctx); snapshots) {
    out.metrics.snapshot_count = *snapshots;
  } else {
    out.metrics.snapshot_count = -1;
    snapshot_error = snapshots.error();
  }
  auto audit = ObservabilityAuditStats(ctx);
  if (!audit) return std::unexpected(audit.error());
  out.metrics.audit = std::move(*audit);
  if (snapshot_error) out.warnings.push_back(ReportWarning("snapshots", *snapshot_error));
  return out;
}

std::expected<metrics::AuditStats, base::Error> Observability::ObservabilityAuditStats(
    const base::Context& ctx) const {
  if (auto* stats_store = dynamic_cast<store::AuditStatStore*>(&store_)) {
    auto stats = stats_store->AuditStats(ctx);
    if (!stats) return std::unexpected(stats.error());
    return ConvertAuditStats(*stats);
  }
  auto records = store_.ListAudit(ctx, kAuditFallbackRecords);
  if (!records) return std::unexpected(records.error());
  return CountAuditRecords(*records);
}

}  // namespace corvane::service

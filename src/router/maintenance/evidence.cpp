/*
 * Runs one evidence harvest into a store's ledger, or re-verifies that ledger, over a store opened
 * just for the call. FlushEvidence opens the store and lends it to FlushWith, which builds a
 * service around it, harvests first and lists second, so the listing shows the ledger as the
 * harvest left it. Once the store is open, both entry points close it whether or not the work
 * succeeded, and they return the outcome of the work, not of the close.
 */
#include "router/maintenance/evidence.h"

#include "base/clock.h"
#include "base/log.h"
#include "firewall/nft/logs.h"
#include "host/executil/process_runner.h"
#include "observability/logs/event.h"
#include "router/service/observability/observability.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"

namespace corvane::maintenance {
namespace {

Result<EvidenceFlushReport> FlushWith(const base::Context& ctx, store::SQLiteStore& store,
                                      std::string_view data_path, int64_t limit) {
  // The tool's log lines go to standard error, away from the JSON it prints.
  base::StderrLogSink sink;
  base::SystemClock clock;
  const base::Logger logger(sink, clock);
  executil::ProcessRunner runner;
  nft::KernelLogReader kernel_logs(logger, runner, clock);
  service::ServiceRuntime runtime;
  // The runtime gets only the address of the reader, so kernel_logs must outlive the service. It
  // does, because svc is declared later and locals are destroyed in reverse order.
  runtime.firewall_logs = &kernel_logs;
  const std::unique_ptr<service::Service> svc = service::NewWithRuntime(store, std::move(runtime));
  auto handed = svc->observability().HarvestEvidence(ctx, limit);
  if (!handed) return std::unexpected(handed.error());
  auto listed = svc->observability().ListEvidenceEvents(ctx, limit);
  if (!listed) return std::unexpected(listed.error());
  // The two counts measure different things: candidate_count is what this harvest handed over,
  // while event_count is the size of the listing, which can include earlier events. With a limit
  // of 0 the listing stops at 100 although the harvest may take 1000.
  return EvidenceFlushReport{.candidate_count = *handed,
                             .data_path = std::string(data_path),
                             .durable_path = std::string(data_path),
                             .event_count = static_cast<int64_t>(listed->size()),
                             .flushed_at = base::Time::Now().UTC(),
                             .schema = std::string(kEvidenceFlushSchema)};
}

}  // namespace

Result<EvidenceFlushReport> FlushEvidence(const base::Context& ctx, std::string_view data_path,
                                          int64_t limit) {
  auto opened = store::OpenSQLite(ctx, data_path);
  if (!opened) return std::unexpected(opened.error());
  // The result is kept in a variable, not returned at once, so that a failed flush still reaches
  // the close.
  auto report = FlushWith(ctx, **opened, data_path, limit);
  // Every write was its own committed transaction; a failing close loses none of them.
  (void)(*opened)->Close();
  return report;
}

Result<store::EvidenceVerification> VerifyEvidenceLedger(const base::Context& ctx,
                                                         std::string_view data_path) {
  auto opened = store::OpenSQLite(ctx, data_path);
  if (!opened) return std::unexpected(opened.error());
  auto verification = (*opened)->VerifyEvidenceLedger(ctx);
  // Nothing was written through this connection, so a failing close loses nothing.
  (void)(*opened)->Close();
  return verification;
}

}  // namespace corvane::maintenance

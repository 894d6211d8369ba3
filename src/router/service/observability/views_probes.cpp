// The two on-demand probes, a diagnostic tool and a network integrity test, with their
// audit records, and the stored integrity history.
#include <string>
#include <utility>

#include "base/format.h"
#include "config/config.h"
#include "diagnostics/diagnostics.h"
#include "integrity/integrity.h"
#include "integrity/sanitize.h"
#include "router/service/audit/summaries.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/runtime.h"
#include "router/service/observability/observability.h"
#include "router/service/observability/views_records.h"
#include "router/service/storage/storage.h"
#include "router/store/config_store.h"

namespace corvane::service {
namespace {

// Works on its own copy, so the result's tool or verdict keeps its underscores: dns_lookup becomes
// dns-lookup in the action only.
std::string DashedWord(std::string word) {
  for (char& c : word) {
    if (c == '_') c = '-';
  }
  return word;
}

std::string DiagnosticAuditAction(const diagnostics::Result& result) {
  std::string action = "diagnostics." + DashedWord(result.tool) + ".run";
  // Only the exact status "failed" adds the suffix: a failed ping gives
  // diagnostics.ping.run.failed, and any other status leaves diagnostics.ping.run.
  if (result.status == "failed") action += ".failed";
  return action;
}

std::string NetworkIntegrityAuditAction(const integrity::Result& result) {
  // A run without a verdict shares the plain action with one that found nothing. Any other verdict
  // is appended, so likely_dns_tampering gives integrity.run.likely-dns-tampering.
  if (result.verdict.empty() || result.verdict == integrity::kVerdictNoInterference) {
    return "integrity.run";
  }
  return "integrity.run." + DashedWord(result.verdict);
}

}  // namespace

std::string DiagnosticAuditSummary(const diagnostics::Result& result) {
  // A packet capture may have no target, and is then named by its interface.
  const std::string& subject = result.target.empty() ? result.interface : result.target;
  std::string summary =
      base::Sprintf("ran %s diagnostic against %s: %s", result.tool, subject, result.status);
  if (!result.error.empty()) summary += " (" + result.error + ")";
  return NormalizeMutationReason(summary);
}

std::string NetworkIntegrityAuditSummary(const integrity::Result& result) {
  const std::string& subject = result.host.empty() ? result.target : result.host;
  std::string summary =
      base::Sprintf("ran network integrity test against %s: %s", subject, result.verdict);
  if (!result.confidence.empty()) summary += " (" + result.confidence + ")";
  // With an empty verdict the text ends in a colon and a space; normalising removes that last
  // space.
  return NormalizeMutationReason(summary);
}

RunOutcome<diagnostics::Result> Observability::RunDiagnostic(const base::Context& ctx,
                                                             std::string_view actor,
                                                             const diagnostics::Request& request) {
  // An error here means that the request was refused, and nothing is audited. A tool that ran and
  // failed is still a result, with its status and error, and goes on to the audit.
  auto run = diagnostics::Run(ctx, deps_.diagnostics_runner, {}, request);
  if (!run) return {.result = {}, .error = run.error()};
  RunOutcome<diagnostics::Result> out{.result = std::move(*run), .error = std::nullopt};
  auto audited = store_.AppendAudit(ctx, actor, DiagnosticAuditAction(out.result),
                                    DiagnosticAuditSummary(out.result));
  // The tool has already run, so its result is kept beside the audit error.
  if (!audited) out.error = audited.error();
  return out;
}

RunOutcome<integrity::Result> Observability::RunNetworkIntegrity(
    const base::Context& ctx, std::string_view actor, const integrity::Request& request) {
  // The runner needs the configuration, so a failed read ends the call before any probing.
  auto cfg = reads_.GetConfig(ctx);
  if (!cfg) return {.result = {}, .error = cfg.error()};
  if (deps_.network_integrity_runner == nullptr) {
    return {.result = {}, .error = base::Errorf("network integrity runner is not configured")};
  }
  // Its result is stored: refused before the run where it would not fit.
  if (auto refused = room_.RefuseWithoutRoom(ctx, StoredChange::kRecords, actor)) {
    return {.result = {}, .error = std::move(refused)};
  }
  auto run = deps_.network_integrity_runner->Run(ctx, request, *cfg->first, {});
  if (!run) return {.result = {}, .error = run.error()};
  // From here on only the sanitised result is used: the same one is stored, audited and returned.
  RunOutcome<integrity::Result> out{.result = integrity::SanitizeResult(*run),
                                    .error = std::nullopt};
  // Stored before it is audited, so the log does not report a run whose result is missing from the
  // history. The caller still gets the result with the error.
  if (auto stored = store_.AppendNetworkIntegrityResult(ctx, out.result); !stored) {
    out.error = stored.error();
    return out;
  }
  auto audited = store_.AppendAudit(ctx, actor, NetworkIntegrityAuditAction(out.result),
                                    NetworkIntegrityAuditSummary(out.result));
  if (!audited) out.error = audited.error();
  return out;
}

std::expected<std::vector<store::NetworkIntegrityRecord>, base::Error>
Observability::ListNetworkIntegrityResults(const base::Context& ctx, int64_t limit) const {
  // The limit is passed on as given; bringing it into range is left to the store.
  return store_.ListNetworkIntegrityResults(ctx, limit);
}

base::Status Observability::ClearNetworkIntegrityResults(const base::Context& ctx,
                                                         std::string_view actor) {
  // A failed clearing is not audited. If the audit fails instead, the history is already gone and
  // the caller gets the audit's error.
  if (auto cleared = store_.ClearNetworkIntegrityResults(ctx); !cleared) return cleared;
  return store_.AppendAudit(ctx, actor, "integrity.results.clear",
                            "cleared network integrity history");
}

}  // namespace corvane::service

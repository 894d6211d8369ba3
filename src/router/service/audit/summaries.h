// The one sanitiser of every reason, audit summary and error text that the service stores,
// logs or shows, and the fixed audit texts of the configuration lifecycle built on it.
// Pure functions: no state, no lock, no failure; safe from any thread. Writing the audit
// entries is left to the lifecycle operations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace corvane::store {
struct ConfigRecord;
}  // namespace corvane::store

namespace corvane::service {

// The audit actions of the start-up reconcile, written by the lifecycle operations that end in it.
inline constexpr std::string_view kReconcileAction = "config.reconcile";
inline constexpr std::string_view kReconcileFailedAction = "config.reconcile.failed";

// `err`, or `err` followed by "; audit failed: " and the audit's error.
[[nodiscard]] base::Error WithAuditFailure(base::Error err, const base::Status& audit);

// Code points a sanitised text keeps at the most.
inline constexpr size_t kMutationReasonMaxRunes = 512;

// `text` as one line: trimmed; every run of white space (line breaks and tabs included)
// one blank; every secret-looking pair ("password: x", "api-key=y", ...) written as the
// key word as it stands, "=[redacted]"; cut to 512 code points, after the redaction, so
// the cut may fall inside a marker. Invalid UTF-8 bytes come out as U+FFFD. Empty for an
// empty or blank text.
//   NormalizeMutationReason("  fix\n\tToken : abc, now ") == "fix Token=[redacted], now"
[[nodiscard]] std::string NormalizeMutationReason(std::string_view text);

// The first `limit` code points of `text`, or `text` byte for byte when it has no more.
// An invalid UTF-8 byte counts as one code point and becomes U+FFFD in a cut result.
// Empty for a limit of 0 or less.
[[nodiscard]] std::string TruncateRunes(std::string_view text, int limit);

// The audit summary of a failure: the sanitised summary, and when the error's message
// sanitises to something, ": " and that message, the whole sanitised once more.
//   MutationFailureAuditSummary("config commit failed after network apply", err)
[[nodiscard]] std::string MutationFailureAuditSummary(std::string_view summary,
                                                      const std::optional<base::Error>& err);

// "config applied", or "config applied: <reason>" (not sanitised again: up to 528 code
// points).
[[nodiscard]] std::string ApplyAuditSummary(std::string_view reason);

// The reason of an automatic backup snapshot: `prefix` alone, or "<prefix>: <reason>".
// The store prunes snapshots by the prefixes "pre-apply", "pre-rollback" and
// "pre-pending-rollback", so callers keep to them.
[[nodiscard]] std::string SnapshotReason(std::string_view prefix, std::string_view reason);

// "live apply pending confirmation by <deadline>[: <reason>]"; the zero deadline reads
// "unknown deadline".
[[nodiscard]] std::string PendingApplyAuditSummary(std::string_view reason, base::Time deadline);

// "confirmed pending live apply[ before <deadline>]; rollback snapshot <id> retired".
[[nodiscard]] std::string PendingConfirmAuditSummary(const store::ConfigRecord& record);

// "rolled back to <snapshot id>[: <reason>]".
[[nodiscard]] std::string RollbackAuditSummary(std::string_view snapshot_id,
                                               std::string_view reason);

// "[auto-]rolled back unconfirmed live apply to <snapshot id>[: <reason>]".
[[nodiscard]] std::string PendingRollbackAuditSummary(std::string_view snapshot_id,
                                                      std::string_view reason, bool automatic);

// "automatic pending live apply rollback refused" or "pending live apply rollback refused".
[[nodiscard]] std::string PendingRollbackFailurePrefix(bool automatic);

// "<summary or 'pending live apply refused'>[ for rollback snapshot <id>][ with
// confirmation deadline <deadline>]", then as MutationFailureAuditSummary with `err`.
[[nodiscard]] std::string PendingLiveApplyFailureAuditSummary(std::string_view summary,
                                                              const std::optional<base::Error>& err,
                                                              const store::ConfigRecord& record);

}  // namespace corvane::service

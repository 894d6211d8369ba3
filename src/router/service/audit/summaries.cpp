#include "router/service/audit/summaries.h"

#include <cassert>

#include "base/format.h"
#include "base/space.h"
#include "base/text.h"
#include "base/valid_runes.h"
#include "router/store/config_record.h"
#include "world/secrets.h"

namespace corvane::service {
namespace {

// RFC 3339 in UTC, whole seconds (a fraction is dropped, not rounded); empty for the zero
// time.
std::string DeadlineText(base::Time t) {
  if (t.IsZero()) return {};
  return base::FormatRFC3339(t.UTC());
}

std::string DeadlineText(const std::optional<base::Time>& t) {
  return t ? DeadlineText(*t) : std::string();
}

}  // namespace

std::string NormalizeMutationReason(std::string_view text) {
  std::string line = base::CollapseSpace(text);
  // RE2 lets no invalid byte into the value of a pair, so a secret holding one would be
  // redacted only up to it; repaired first, the whole value goes. One byte stays one code
  // point, so the cut below falls where it would have.
  std::optional<size_t> runes = base::CountValidRunes(line);
  if (!runes) {
    line = base::ToValidUtf8(line);
    runes = base::CountRunes(line);
  }
  // The pattern is the system's one for secret-looking pairs, compiled once; most texts
  // hold none and are left as they are. The count is kept true through the redaction.
  world::RedactSensitiveAssignments(line, &*runes);
  assert(*runes == base::CountRunes(line));
  if (*runes > kMutationReasonMaxRunes) {
    // Cut in place: the code points past the limit come off the end. The text is valid
    // UTF-8, so each starts at a byte that is not a continuation byte.
    size_t at = line.size();
    for (size_t excess = *runes - kMutationReasonMaxRunes; excess > 0;) {
      if ((static_cast<unsigned char>(line[--at]) & 0xC0U) != 0x80U) --excess;
    }
    line.resize(at);
  }
  return line;
}

std::string TruncateRunes(std::string_view text, int limit) {
  if (limit <= 0) return {};
  return base::TruncateRunes(text, static_cast<size_t>(limit));
}

std::string MutationFailureAuditSummary(std::string_view summary,
                                        const std::optional<base::Error>& err) {
  std::string text = NormalizeMutationReason(summary);
  if (!err) return text;
  const std::string message = NormalizeMutationReason(err->Text());
  if (message.empty()) return text;
  return NormalizeMutationReason(base::Sprintf("%s: %s", text, message));
}

std::string ApplyAuditSummary(std::string_view reason) {
  const std::string clean = NormalizeMutationReason(reason);
  if (clean.empty()) return "config applied";
  return "config applied: " + clean;
}

std::string SnapshotReason(std::string_view prefix, std::string_view reason) {
  const std::string clean = NormalizeMutationReason(reason);
  if (clean.empty()) return std::string(prefix);
  return base::Sprintf("%s: %s", prefix, clean);
}

std::string PendingApplyAuditSummary(std::string_view reason, base::Time deadline) {
  const std::string clean = NormalizeMutationReason(reason);
  std::string when = DeadlineText(deadline);
  if (when.empty()) when = "unknown deadline";
  if (clean.empty()) {
    return NormalizeMutationReason(base::Sprintf("live apply pending confirmation by %s", when));
  }
  return NormalizeMutationReason(
      base::Sprintf("live apply pending confirmation by %s: %s", when, clean));
}

std::string PendingConfirmAuditSummary(const store::ConfigRecord& record) {
  const std::string_view snapshot_id = base::TrimSpace(record.pending_rollback_snapshot_id);
  const std::string when = DeadlineText(record.pending_confirm_by);
  if (when.empty()) {
    return NormalizeMutationReason(
        base::Sprintf("confirmed pending live apply; rollback snapshot %s retired", snapshot_id));
  }
  return NormalizeMutationReason(base::Sprintf(
      "confirmed pending live apply before %s; rollback snapshot %s retired", when, snapshot_id));
}

std::string RollbackAuditSummary(std::string_view snapshot_id, std::string_view reason) {
  const std::string_view id = base::TrimSpace(snapshot_id);
  const std::string clean = NormalizeMutationReason(reason);
  if (clean.empty()) return NormalizeMutationReason(base::Sprintf("rolled back to %s", id));
  return NormalizeMutationReason(base::Sprintf("rolled back to %s: %s", id, clean));
}

std::string PendingRollbackAuditSummary(std::string_view snapshot_id, std::string_view reason,
                                        bool automatic) {
  const std::string_view id = base::TrimSpace(snapshot_id);
  const std::string clean = NormalizeMutationReason(reason);
  const std::string_view lead =
      automatic ? "auto-rolled back unconfirmed live apply" : "rolled back unconfirmed live apply";
  if (clean.empty()) return NormalizeMutationReason(base::Sprintf("%s to %s", lead, id));
  return NormalizeMutationReason(base::Sprintf("%s to %s: %s", lead, id, clean));
}

std::string PendingRollbackFailurePrefix(bool automatic) {
  return automatic ? "automatic pending live apply rollback refused"
                   : "pending live apply rollback refused";
}

std::string PendingLiveApplyFailureAuditSummary(std::string_view summary,
                                                const std::optional<base::Error>& err,
                                                const store::ConfigRecord& record) {
  std::string text = NormalizeMutationReason(summary);
  if (text.empty()) text = "pending live apply refused";
  const std::string_view snapshot_id = base::TrimSpace(record.pending_rollback_snapshot_id);
  if (!snapshot_id.empty()) text = base::Sprintf("%s for rollback snapshot %s", text, snapshot_id);
  if (const std::string when = DeadlineText(record.pending_confirm_by); !when.empty()) {
    text = base::Sprintf("%s with confirmation deadline %s", text, when);
  }
  return MutationFailureAuditSummary(text, err);
}

base::Error WithAuditFailure(base::Error err, const base::Status& audit) {
  if (audit) return err;
  return base::Errorf("%w; audit failed: %v", err, audit.error());
}

}  // namespace corvane::service

// Re-verification of the whole ledger from the stored rows alone, with the same hash rules
// as the append. Rows are read one at a time, so the ledger is never held in memory.
#include "base/format.h"
#include "router/store/detail/db.h"
#include "router/store/evidence_hash.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {
namespace {

constexpr std::string_view kMismatch = "evidence ledger field mismatch";

// Each value is a column's position in the SELECT list of VerifyEvidenceLedger, counted from 0:
// content_hash is the sixteenth, so kContentHash is 15. A column added, dropped or moved in the
// query needs the same change here.
enum Column {
  kId,
  kEventKey,
  kCreatedAt,
  kObservedAt,
  kLastSeenAt,
  kSource,
  kKind,
  kSeverity,
  kSubject,
  kSummary,
  kAction,
  kOutcome,
  kEventID,
  kFieldsJSON,
  kRawRef,
  kContentHash,
  kPreviousHash,
  kChainHash,
  kAggregateHash,
  kOccurrenceCount,
};

// A mismatch is a finding, not an error, so the walk goes on after it. The issue takes copies
// because it outlives the row its views were read from.
void Compare(EvidenceVerification& v, int64_t id, std::string_view stored_key,
             std::string_view field, std::string_view expected, std::string_view actual) {
  if (expected == actual) return;
  v.issues.push_back({id, std::string(stored_key), std::string(field), std::string(kMismatch),
                      std::string(expected), std::string(actual)});
}

}  // namespace

Result<EvidenceVerification> SQLiteStore::VerifyEvidenceLedger(const base::Context& ctx) {
  EvidenceVerification v;
  v.checked_at = clock_.Now().UTC();
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("verify evidence ledger: %w", lease.error()));
  auto stmt = lease->Prepare(
      "SELECT id, event_key, created_at, observed_at, last_seen_at, source, kind, severity, "
      "subject, summary, action, outcome, event_id, fields_json, raw_ref, content_hash, "
      "previous_hash, chain_hash, aggregate_hash, occurrence_count "
      "FROM evidence_events ORDER BY id ASC");
  if (!stmt) return std::unexpected(base::Errorf("verify evidence ledger: %w", stmt.error()));

  std::string expected_previous;
  while (true) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(base::Errorf("iterate evidence ledger: %w", row.error()));
    if (!*row) break;
    const detail::Statement& s = *stmt;
    const int64_t id = s.Int(kId);
    // The oldest row has no row before it to check against, so its own previous_hash is taken as
    // the start of the chain. This lets a ledger verify after its head was pruned.
    if (v.event_count++ == 0) {
      v.anchor_previous_hash = s.Text(kPreviousHash);
      expected_previous = v.anchor_previous_hash;
    }
    const std::string content_hash = EvidenceContentHash(
        {s.TextView(kSource), s.TextView(kKind), s.TextView(kSeverity), s.TextView(kSubject),
         s.TextView(kSummary), s.TextView(kAction), s.TextView(kOutcome), s.TextView(kEventID),
         s.TextView(kFieldsJSON), s.TextView(kRawRef)});
    // The key and both later hashes build on the recomputed content hash, not the stored one, so
    // an edited summary shows up in all of them.
    const std::string key = EvidenceEventKey(s.TextView(kSource), s.TextView(kKind),
                                             s.TextView(kEventID), content_hash);
    const std::string chain = EvidenceChainHash(expected_previous, key, content_hash);
    // The times and the count enter only this hash: a changed occurrence_count gives one issue,
    // aggregate_hash.
    const std::string aggregate =
        EvidenceAggregateHash(key, content_hash, s.TextView(kCreatedAt), s.TextView(kObservedAt),
                              s.TextView(kLastSeenAt), s.Int(kOccurrenceCount));

    const std::string_view stored_key = s.TextView(kEventKey);
    Compare(v, id, stored_key, "content_hash", content_hash, s.TextView(kContentHash));
    Compare(v, id, stored_key, "event_key", key, stored_key);
    Compare(v, id, stored_key, "previous_hash", expected_previous, s.TextView(kPreviousHash));
    Compare(v, id, stored_key, "chain_hash", chain, s.TextView(kChainHash));
    Compare(v, id, stored_key, "aggregate_hash", aggregate, s.TextView(kAggregateHash));

    // The next row is checked against the chain hash as stored, not as recomputed, so damage is
    // reported where it lies. With row 3 edited, row 4 still matches; with row 3 deleted, row 4 is
    // compared with row 2's hash and differs.
    v.chain_head = s.Text(kChainHash);
    expected_previous = v.chain_head;
  }
  // An empty ledger is valid. A failed read has already returned an error, which drops the issues
  // found so far.
  v.valid = v.issues.empty();
  return v;
}

}  // namespace corvane::store
